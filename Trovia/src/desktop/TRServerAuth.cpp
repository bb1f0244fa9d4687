#include "TRServerAuth.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QWebEngineUrlRequestInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TRCfg.h"
#include "TRLog.h"
#include "TServer.h"
#include "TROriginPolicy.h"

namespace {

constexpr const char *kKeyHeader = "X-Trovia-Key";
constexpr const char *kSecretFolder = "Server/private";
constexpr const char *kSecretName = "access-key";
constexpr size_t kSecretLength = 64;

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Ours and closed to everyone else.
bool isPrivate(int fd, bool folder) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
  return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool isSecret(const QByteArray &text) {
  if (static_cast<size_t>(text.size()) != kSecretLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

TRServerAuth::TRServerAuth(const TServer &server, const TROriginPolicy &policy, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), server_(server), policy_(policy) {}

QString TRServerAuth::secretPath() {
  const QString &data = TRCfg::instance()->appDataPath();
  if (data.isEmpty()) return QString();
  return QStringLiteral("%1/%2/%3").arg(data, QLatin1String(kSecretFolder), QLatin1String(kSecretName));
}

QByteArray TRServerAuth::readSecret() {
  QString file = secretPath();
  if (file.isEmpty()) return QByteArray();
  QByteArray folder = QFile::encodeName(file.section(QLatin1Char('/'), 0, -2));
  // Neither the folder nor the file is reached through a link.
  Fd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !isPrivate(dir.get(), true)) return QByteArray();
  Fd fd(::openat(dir.get(), kSecretName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || !isPrivate(fd.get(), false)) return QByteArray();
  char buffer[kSecretLength + 2];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return QByteArray();
  QByteArray text = QByteArray(buffer, static_cast<int>(n)).trimmed();
  return isSecret(text) ? text : QByteArray();
}

// The server makes its secret before it announces itself and keeps it
// while it runs, so one read per server process is enough.
QByteArray TRServerAuth::secretFor(pid_t server) {
  if (server != secretServer_ || secret_.isEmpty()) {
    secret_ = readSecret();
    secretServer_ = server;
  }
  return secret_;
}

void TRServerAuth::interceptRequest(QWebEngineUrlRequestInfo &info) {
  if (!server_.isServerURL(info.requestUrl())) return;
  // Requests the browser makes itself (the window's own navigation) have
  // no initiator; any other must come from one of the application's pages.
  const QUrl &initiator = info.initiator();
  if (!initiator.isEmpty() && !policy_.isOwnOrigin(initiator, info.firstPartyUrl())) return;
  QByteArray secret = secretFor(server_.serverPid());
  if (!secret.isEmpty()) info.setHttpHeader(kKeyHeader, secret);
}

void TRServerAuth::openInBrowser(const TServer &server) {
  QUrl origin = server.origin();
  QByteArray secret = readSecret();
  if (origin.isEmpty() || secret.isEmpty()) {
    TRLog(QStringLiteral("Open in Browser: the server is not running or its key cannot be read"));
    return;
  }
  static QNetworkAccessManager *const network = new QNetworkAccessManager(qApp);
  QUrl api = origin;
  api.setPath(QStringLiteral("/api/browser-link"));
  QNetworkRequest request(api);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader(kKeyHeader, secret);
  request.setTransferTimeout(5000);
  QNetworkReply *reply = network->post(request, QByteArrayLiteral("{}"));
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, &server] {
    reply->deleteLater();
    QUrl link(QJsonDocument::fromJson(reply->readAll()).object().value(QStringLiteral("url")).toString());
    // Only a link to the server itself is opened.
    if (reply->error() != QNetworkReply::NoError || !server.isServerURL(link)) {
      TRLog(QStringLiteral("Open in Browser: no link from the server (%1)").arg(reply->errorString()));
      return;
    }
    QDesktopServices::openUrl(link);
  });
}
