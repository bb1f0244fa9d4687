/*
 * Puts the server's key on the window's requests and opens the library in a plain browser. For the
 * window, interceptRequest gets the key through secretFor, which caches what readSecret finds on
 * disk. Open in Browser goes another way: openInBrowser posts the key to the server, checks the
 * token that comes back, writes it into a private page and has the desktop open that page. The
 * file helpers check owner and mode on descriptors already open, then work relative to them, so
 * that what was checked is what is used.
 */
#include "desktop/TRServerAuth.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QWebEngineUrlRequestInfo>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/TRCfg.h"
#include "desktop/TRLocalName.h"
#include "core/TRServerContract.h"
#include "core/TRLog.h"
#include "core/TServer.h"
#include "core/TROriginPolicy.h"
#include "trovia/unique_fd.h"
#include "core/TRError.h"

namespace {

constexpr const char *kKeyHeader = trovia::server::kKeyHeader;
constexpr const char *kSecretFolder = trovia::server::kPrivateFolder;
constexpr const char *kSecretName = trovia::server::kAccessKeyFile;
// Length of both the access key and the one-time token, counted in hex digits.
constexpr size_t kSecretLength = 64;
constexpr const char *kOpenPath = "/open";
constexpr const char *kPageFolder = "trovia-open";
// The server's one-time token lives two minutes; its page no longer.
constexpr int kPageLifetimeMs = 2 * 60 * 1000;

// Ours and closed to everyone else.
bool isPrivate(int fd, bool folder) {
  // Looks at the open descriptor rather than a path, so the answer holds for the very file that is
  // read next. The mask 077 covers every group and other bit: 0600 passes, 0640 leaves 040 and is
  // refused.
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return false;
  return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Exactly 64 lowercase hex digits; uppercase ones are refused. A text that passes holds no line
// break or quote, so it fits a request header as it is.
bool isSecret(const QByteArray &text) {
  if (static_cast<size_t>(text.size()) != kSecretLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Where the server takes a browser's token: its own host name under
// localhost (a loopback name) at its port, and nothing else.
bool isBrowserAction(const QUrl &action, const QUrl &origin) {
  return action.isValid() && action.scheme() == QLatin1String("http") && action.port() == origin.port() &&
         action.host().endsWith(QLatin1String(".localhost")) && action.userInfo().isEmpty() &&
         action.path() == QLatin1String(kOpenPath) && !action.hasQuery() && !action.hasFragment();
}

// A folder of ours that no other account may write to, opened without
// following a link; -1 with `error` filled otherwise.
int openOwnFolder(int at, const QByteArray &path, bool closed, trovia::Error *error) {
  // O_NOFOLLOW guards only the last part of the path. That is why writePrivatePage opens the
  // parent first and then the leaf relative to it.
  trovia::UniqueFd fd(::openat(at, path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    TRSetErrorText(error, QStringLiteral("%1: %2").arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno))));
    return -1;
  }
  struct stat st;
  // Group or others may read but not write: 0755 passes, 0775 leaves 020 and is refused.
  if (fstat(fd.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    TRSetErrorText(error, QStringLiteral("%1 is not the user's own folder").arg(QFile::decodeName(path)));
    return -1;
  }
  // Ours but open to reading: closed before anything is written into it.
  if (closed && (st.st_mode & 077) != 0) fchmod(fd.get(), 0700);
  // The caller owns the descriptor from here on.
  return fd.release();
}

// A write may take only part of the data, so it goes on from where the last one stopped. A
// signal's interruption is retried; a write of zero bytes counts as failure, or the loop would not
// end.
bool writeAll(int fd, const QByteArray &data) {
  const char *p = data.constData();
  qsizetype left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

}  // namespace

TRServerAuth::TRServerAuth(const TServer &server, const TROriginPolicy &policy, QObject *parent)
    : QWebEngineUrlRequestInterceptor(parent), server_(server), policy_(policy) {}

QString TRServerAuth::secretPath(const TRCfg &cfg) {
  const QString &data = cfg.appDataPath();
  if (data.isEmpty()) return QString();
  return QStringLiteral("%1/%2/%3").arg(data, QLatin1String(kSecretFolder), QLatin1String(kSecretName));
}

// Each failed check gives the same empty result, so callers need to test only for emptiness.
QByteArray TRServerAuth::readSecret(const TRCfg &cfg) {
  QString file = secretPath(cfg);
  if (file.isEmpty()) return QByteArray();
  // Drops the last part of the path: /a/b/key becomes /a/b.
  QByteArray folder = QFile::encodeName(file.section(QLatin1Char('/'), 0, -2));
  // Neither the folder nor the file is reached through a link.
  trovia::UniqueFd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !isPrivate(dir.get(), true)) return QByteArray();
  // Opened relative to the folder just checked, so a folder swapped in at the same path afterwards
  // is not used.
  trovia::UniqueFd fd(::openat(dir.get(), kSecretName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || !isPrivate(fd.get(), false)) return QByteArray();
  // Two bytes more than the key leave room for a line ending and still expose a longer file: 64
  // digits and a newline are trimmed to 64, while 66 digits stay 66 and fail isSecret.
  char buffer[kSecretLength + 2];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return QByteArray();
  QByteArray text = QByteArray(buffer, static_cast<int>(n)).trimmed();
  return isSecret(text) ? text : QByteArray();
}

// The server makes its secret before it announces itself and keeps it
// while it runs, so one read per server process is enough.
QByteArray TRServerAuth::secretFor(pid_t server) {
  // An empty result is not kept: while the key cannot be read, each call tries the file again. A
  // new pid replaces the key of the server before it.
  if (server != secretServer_ || secret_.isEmpty()) {
    secret_ = readSecret(server_.cfg());
    secretServer_ = server;
  }
  return secret_;
}

QString TRServerAuth::openPageFolder(const TRCfg &cfg) {
  // Unset, empty and relative values all fall back to the data folder.
  QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
  if (!base.startsWith(QLatin1Char('/'))) base = cfg.appDataPath();
  if (base.isEmpty()) return QString();
  return QStringLiteral("%1/%2").arg(base, QLatin1String(kPageFolder));
}

namespace {

// Writes `page` as a new file in `folder` (made 0700 when absent; refused
// when it is a link, someone else's or under a folder others may write):
// O_EXCL never reuses a name, O_NOFOLLOW never a link. Gives its path, or
// an empty string with `error` filled.
QString writePrivatePage(const QString &folder, const QByteArray &page, trovia::Error *error) {
  // Also stops the empty string that openPageFolder gives when it has no base folder.
  if (!folder.startsWith(QLatin1Char('/'))) {
    TRSetErrorText(error, QStringLiteral("No folder for the page"));
    return QString();
  }
  // /run/user/1000/trovia-open splits into /run/user/1000 and trovia-open. A folder directly under
  // the root leaves an empty parent, which is opened as "/".
  const QString parent = folder.section(QLatin1Char('/'), 0, -2);
  const QByteArray leaf = QFile::encodeName(folder.section(QLatin1Char('/'), -1));
  trovia::UniqueFd top(openOwnFolder(AT_FDCWD, QFile::encodeName(parent.isEmpty() ? QStringLiteral("/") : parent), false, error));
  if (top.get() < 0) return QString();
  // An existing entry is no error yet: openOwnFolder below decides whether it is a real folder of
  // the user's.
  if (::mkdirat(top.get(), leaf.constData(), 0700) != 0 && errno != EEXIST) {
    TRSetErrorText(error, QStringLiteral("%1: %2").arg(folder, QString::fromLocal8Bit(std::strerror(errno))));
    return QString();
  }
  trovia::UniqueFd dir(openOwnFolder(top.get(), leaf, true, error));
  if (dir.get() < 0) return QString();

  // Sixteen hex digits padded with zeros, so 255 would give open-00000000000000ff.html.
  // removeOldPages finds pages by the "open-" prefix; change both together.
  const QString name =
      QStringLiteral("open-%1.html").arg(QRandomGenerator::system()->generate64(), 16, 16, QLatin1Char('0'));
  trovia::UniqueFd fd(::openat(dir.get(), QFile::encodeName(name).constData(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    TRSetErrorText(error, QStringLiteral("%1/%2: %3").arg(folder, name, QString::fromLocal8Bit(std::strerror(errno))));
    return QString();
  }
  // A page written only in part is removed again, so no broken page or stray token stays behind.
  if (!writeAll(fd.get(), page)) {
    TRSetErrorText(error, QStringLiteral("%1/%2: %3").arg(folder, name, QString::fromLocal8Bit(std::strerror(errno))));
    ::unlinkat(dir.get(), QFile::encodeName(name).constData(), 0);
    return QString();
  }
  return QStringLiteral("%1/%2").arg(folder, name);
}

}  // namespace

QString TRServerAuth::writeOpenPage(const QString &folder, const QUrl &action, const QByteArray &token,
                                    trovia::Error *error) {
  // Both values land inside quoted attributes, so quotes and angle brackets in them must be
  // escaped.
  const QString target = action.toString(QUrl::FullyEncoded).toHtmlEscaped();
  const QString once = QString::fromLatin1(token).toHtmlEscaped();
  // Both values are filled in by one arg call. With two chained calls, an encoded "%2F" in the
  // address would be taken for the second placeholder.
  const QByteArray page = QStringLiteral(
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Trovia</title></head>\n<body>\n<form method=\"post\" action=\"%1\">"
      "<input type=\"hidden\" name=\"once\" value=\"%2\">"
      "<noscript><button type=\"submit\">Open Trovia</button></noscript></form>\n"
      "<script>document.forms[0].submit();</script>\n</body></html>\n")
                              .arg(target, once)
                              .toUtf8();
  return writePrivatePage(folder, page, error);
}

QString TRServerAuth::writeExplainPage(const QString &folder, trovia::Error *error) {
  static const char kPage[] =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Trovia: your library was not opened in this browser</title>"
      "<style>body{font:16px/1.5 sans-serif;max-width:40em;margin:3em auto;padding:0 1em}</style></head>\n"
      "<body><main>\n<h1>Your library was not opened in this browser</h1>\n"
      "<p>Trovia gives your library a private address that ends in <code>.localhost</code>. "
      "Your default browser looks such addresses up through this computer's name service, "
      "which here asks the network's name server first. That would send the private address "
      "off this computer, and a name server could point it anywhere.</p>\n"
      "<p>To open your library in a browser, do one of these, then choose Open in Browser again:</p>\n"
      "<ul><li>Make Chromium or Firefox your default browser: they keep every "
      "<code>.localhost</code> address on this computer.</li>\n"
      "<li>Or, as an administrator, put <code>myhostname</code> before <code>dns</code> on the "
      "<code>hosts:</code> line of <code>/etc/nsswitch.conf</code> (from the package "
      "<code>libnss-myhostname</code>).</li></ul>\n"
      "<p>Your library stays open in the Trovia window.</p>\n</main></body></html>\n";
  return writePrivatePage(folder, QByteArray(kPage), error);
}

// Catches pages whose removal timer never ran because the application ended first. A folder that
// is missing, a link or another account's is left alone.
void TRServerAuth::removeOldPages(const QString &folder, qint64 ageMs) {
  trovia::UniqueFd fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return;
  struct stat st;
  // The stream takes the descriptor only when fdopendir succeeds; on failure it still belongs to
  // fd, which closes it.
  DIR *dir = fstat(fd.get(), &st) == 0 && st.st_uid == geteuid() ? fdopendir(fd.get()) : nullptr;
  if (!dir) return;
  // The folder's stream owns the descriptor now.
  const int dirFd = fd.release();
  // Whole seconds: 120000 ms puts the limit 120 seconds back, and a page exactly that old stays
  // until a later call.
  const time_t before = time(nullptr) - static_cast<time_t>(ageMs / 1000);
  while (struct dirent *entry = readdir(dir)) {
    const char *name = entry->d_name;
    if (std::strncmp(name, "open-", 5) != 0) continue;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime < before) ::unlinkat(dirFd, name, 0);
  }
  // Closes dirFd as well.
  closedir(dir);
}

// Only the path is compared beyond the server check, so a query does not matter.
bool TRServerAuth::isOpenInBrowserURL(const TServer &server, const QUrl &url) {
  return server.isServerURL(url) && url.path() == QLatin1String(kOpenPath);
}

// Nothing is blocked here: a request that fails a check goes out without the key, and the server
// decides about it.
void TRServerAuth::interceptRequest(QWebEngineUrlRequestInfo &info) {
  if (!server_.isServerURL(info.requestUrl())) return;
  // Requests the browser makes itself (the window's own navigation) have
  // no initiator; any other must come from one of the application's pages.
  const QUrl &initiator = info.initiator();
  if (!initiator.isEmpty() && !policy_.isOwnOrigin(initiator, info.firstPartyUrl())) return;
  // The pid tells secretFor when a restarted server calls for a fresh read.
  QByteArray secret = secretFor(server_.serverPid());
  if (!secret.isEmpty()) info.setHttpHeader(kKeyHeader, secret);
}

void TRServerAuth::openInBrowser(const TServer &server, QNetworkAccessManager &network) {
  const TRBrowserProgram browser = TRDefaultBrowser();
  // Decided before the server is asked, so no token is made for a browser that must not get one.
  if (!TRLocalhostStaysLocal(browser)) {
    TRLog(QStringLiteral("Open in Browser: the default browser (%1) would ask the network for the server's "
                         "private name; showing what to do instead")
              .arg(browser.id.isEmpty() ? QStringLiteral("none set") : browser.id));
    QString folder = openPageFolder(server.cfg());
    removeOldPages(folder, kPageLifetimeMs);
    trovia::Error error;
    QString page = writeExplainPage(folder, &error);
    if (page.isEmpty()) {
      TRLog(QStringLiteral("Open in Browser: cannot write the page (%1)").arg(TRErrorText(error)));
      return;
    }
    // Tied to the application object, so the page is removed even if the window is closed
    // meanwhile.
    QTimer::singleShot(kPageLifetimeMs, qApp, [page] { QFile::remove(page); });
    QDesktopServices::openUrl(QUrl::fromLocalFile(page));
    return;
  }
  QUrl origin = server.origin();
  // Read from the file each time, as a static method has no interceptor's cached key to use.
  QByteArray secret = readSecret(server.cfg());
  if (origin.isEmpty() || secret.isEmpty()) {
    TRLog(QStringLiteral("Open in Browser: the server is not serving or its key cannot be read"));
    return;
  }
  QUrl api = origin;
  api.setPath(QLatin1String(trovia::server::kBrowserLinkPath));
  QNetworkRequest request(api);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader(kKeyHeader, secret);
  // A server that accepts the request and then stalls ends in the finished handler with an error
  // after five seconds.
  request.setTransferTimeout(5000);
  QNetworkReply *reply = network.post(request, QByteArrayLiteral("{}"));
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, origin, &server] {
    reply->deleteLater();
    // An answer that is not a JSON object turns into an empty one; its address and token are then
    // empty and the check below refuses them.
    QJsonObject answer = QJsonDocument::fromJson(reply->readAll()).object();
    QUrl action(answer.value(QStringLiteral("action")).toString(), QUrl::StrictMode);
    QByteArray token = answer.value(QStringLiteral("token")).toString().toLatin1();
    // Only a token for the server itself is handed on.
    if (reply->error() != QNetworkReply::NoError || !isBrowserAction(action, origin) || !isSecret(token)) {
      TRLog(QStringLiteral("Open in Browser: no token from the server (%1)").arg(reply->errorString()));
      return;
    }
    QString folder = openPageFolder(server.cfg());
    // Clearing comes before writing, so the new page is not among those looked at.
    removeOldPages(folder, kPageLifetimeMs);
    trovia::Error error;
    QString page = writeOpenPage(folder, action, token, &error);
    if (page.isEmpty()) {
      TRLog(QStringLiteral("Open in Browser: cannot write the page (%1)").arg(TRErrorText(error)));
      return;
    }
    // Useless once the token has been traded or has expired.
    QTimer::singleShot(kPageLifetimeMs, qApp, [page] { QFile::remove(page); });
    QDesktopServices::openUrl(QUrl::fromLocalFile(page));
  });
}
