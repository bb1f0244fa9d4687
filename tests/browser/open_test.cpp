// "Open in Browser" end to end. The application's own controller starts the
// real server from the bundle, the application writes its private page with
// the one-time token, and Debian's chromium or firefox-esr, headless, shows
// that page and ends in the library with a session. Meanwhile a second
// account reads every command line and environment it can and tries the
// files they name, and tries to take the IPv6 loopback address at the
// server's port, where a browser may send the server's name first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/TRApp.h"
#include "desktop/TRExternalURL.h"
#include "desktop/TRLocalName.h"
#include "desktop/TRServerAuth.h"
#include "core/TServer.h"
#include "jsc/TRWebScript.h"
#include "app_support.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

// The test's home: folders others may read (as many homes are) but not
// write, so that only the page folder's own mode keeps the page private.
TempDir *home = nullptr;
std::string runtimeDir() { return (home->path() / "runtime").string(); }

// Answers every request on a local port and keeps its request heads.
class OtherPort {
 public:
  OtherPort() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request] {
          *request += socket->readAll();
          if (!request->contains("\r\n\r\n")) return;
          heads << QString::fromLatin1(*request);
          socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
          socket->disconnectFromHost();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }
  QStringList heads;

 private:
  QTcpServer server_;
};

// Runs a program to its end while the event loop runs; its standard output.
QByteArray run(QProcess &process, int ms = 120000) {
  EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, ms))
      << "still running: " << process.program().toStdString();
  EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
  return process.readAllStandardOutput();
}

}  // namespace

// Receives what the application hands to the desktop's opener.
class Opener : public QObject {
  Q_OBJECT
 public:
  Opener() { QDesktopServices::setUrlHandler("file", this, "open"); }
  ~Opener() override { QDesktopServices::unsetUrlHandler("file"); }
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl &url) { opened << url; }
};

void trovia_test_before_application() {
  // Made before the application object and removed after it has gone; the
  // web engine may write into it even later, so it is in the namespace's
  // scratch folder.
  home = new TempDir(scratchFolder());
  std::atexit([] {
    delete home;
    home = nullptr;
  });
  chmod(home->path().c_str(), 0755);
  for (const char *sub : {"config", "data", "cache", "runtime"}) fs::create_directories(home->path() / sub);
  // A runtime folder others may read is refused (Qt then makes one of its
  // own in /tmp and leaves it there).
  chmod(runtimeDir().c_str(), 0700);
  setenv("HOME", home->path().c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home->path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home->path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home->path() / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtimeDir().c_str(), 1);
  QCoreApplication::setOrganizationName("Trovia");
  QCoreApplication::setApplicationName("Trovia");
  // Windows with the web engine, as the application makes them.
  TRWebScript::prepareProcess();
}

// Makes `entry` the desktop's default program for local web pages.
void setDefaultBrowser(const char *entry) {
  std::ofstream(home->path() / "config" / "mimeapps.list")
      << "[Default Applications]\ntext/html=" << entry << "\n";
}

// The whole path in `browser` ("chromium" or "firefox"); with `restart`,
// then a restarted server and the server pages' own way in.
void openInBrowserEndToEnd(const char *browserName, const char *entry, bool restart) {
  setDefaultBrowser(entry);
  TemporaryAccount account;
  if (!account.made()) GTEST_SKIP() << "needs root to add an account";

  TRApp app;
  TServer *srv = &app.server();
  srv->start();
  ASSERT_TRUE(waitUntil([&] { return srv->running(); }, 60000)) << srv->error().toStdString();
  EXPECT_TRUE(srv->serving());
  struct stat st;
  const QString secret = QString::fromLatin1(TRServerAuth::readSecret(app.cfg()));
  ASSERT_EQ(secret.size(), 64);

  // The watcher, as the other account, from before the link is asked for.
  QStringList watch = account.runAs(
      {QStringLiteral(TROVIA_NODE), "-e", QString::fromStdString(ReadFile(TROVIA_BROWSER_DIR "/watch.js"))});
  QProcess watcher;
  watcher.setWorkingDirectory("/");
  watcher.start(watch.takeFirst(), watch);
  QByteArray watcherSays;
  ASSERT_TRUE(waitUntil([&] { return (watcherSays += watcher.readAllStandardError()).contains("watching"); }, 30000))
      << watcherSays.toStdString();

  // The other account tries to take [::1] at the server's port: the server
  // holds it (or the machine has no IPv6 loopback, which nobody can take).
  QStringList squat = account.runAs({QStringLiteral(TROVIA_NODE), "-e",
                                     QString::fromStdString(ReadFile(TROVIA_BROWSER_DIR "/squat.js")),
                                     QString::number(srv->port())});
  QProcess squatter;
  squatter.setWorkingDirectory("/");
  squatter.start(squat.takeFirst(), squat);
  QByteArray squatterSays;
  ASSERT_TRUE(waitUntil([&] {
    squatterSays += squatter.readAllStandardError();
    return squatterSays.contains("bound") || squatterSays.contains("refused");
  }, 30000)) << squatterSays.toStdString();
  EXPECT_TRUE(squatterSays.contains("refused EADDRINUSE") || squatterSays.contains("refused EADDRNOTAVAIL"))
      << squatterSays.toStdString();

  Opener opener;
  TRServerAuth::openInBrowser(app.server(), app.network());
  ASSERT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }, 30000));
  const QUrl pageUrl = opener.opened.first();
  ASSERT_TRUE(pageUrl.isLocalFile()) << pageUrl.toString().toStdString();
  const std::string page = pageUrl.toLocalFile().toStdString();
  EXPECT_EQ(fs::path(page).parent_path().string(), runtimeDir() + "/trovia-open");
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(fs::path(page).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const QString text = QString::fromStdString(ReadFile(page));
  QRegularExpressionMatch found =
      QRegularExpression(QStringLiteral("action=\"http://(trovia-[0-9a-f]{32}\\.localhost):(\\d+)/open\".*"
                                        "name=\"once\" value=\"([0-9a-f]{64})\""),
                         QRegularExpression::DotMatchesEverythingOption)
          .match(text);
  ASSERT_TRUE(found.hasMatch()) << text.toStdString();
  const QString host = found.captured(1), token = found.captured(3);
  EXPECT_EQ(found.captured(2).toInt(), srv->port());

  // The browser shows the page, as the desktop's opener would have it.
  OtherPort other;
  QProcess browser;
  QProcessEnvironment browserEnv = QProcessEnvironment::systemEnvironment();
  browserEnv.insert("TROVIA_BROWSER", browserName);
  browserEnv.insert("NODE_PATH", TROVIA_NODE_PATH);
  browser.setProcessEnvironment(browserEnv);
  browser.start(QStringLiteral(TROVIA_NODE), {TROVIA_BROWSER_DIR "/open_page.js", pageUrl.toString(QUrl::FullyEncoded),
                                               QString::number(other.port())});
  QJsonObject shown = QJsonDocument::fromJson(run(browser, 180000)).object();
  EXPECT_EQ(shown["href"].toString(), QStringLiteral("http://%1:%2/face/index.html").arg(host).arg(srv->port()));
  EXPECT_EQ(shown["library"].toInt(), 200) << "the library page has a session";
  QJsonArray cookies = shown["cookies"].toArray();
  ASSERT_EQ(cookies.size(), 1);
  QJsonObject cookie = cookies[0].toObject();
  EXPECT_EQ(cookie["name"].toString(), "trovia_session");
  EXPECT_EQ(cookie["domain"].toString(), host) << "a cookie of this server's own name only";
  EXPECT_TRUE(cookie["httpOnly"].toBool());
  EXPECT_EQ(cookie["sameSite"].toString(), "Strict");
  EXPECT_FALSE(cookie["session"].toBool()) << "it has a lifetime";
  // Other local ports never receive it.
  ASSERT_EQ(other.heads.filter(QRegularExpression("^GET / ")).size(), 2) << other.heads.join("\n").toStdString();
  for (const QString &head : other.heads) EXPECT_FALSE(head.contains("trovia_session")) << head.toStdString();

  // The watcher saw the page's path on the browser's command line, could
  // not read the page, and saw neither the token, the host name nor the
  // secret anywhere.
  watcher.closeWriteChannel();
  QJsonObject saw = QJsonDocument::fromJson(run(watcher)).object();
  EXPECT_GT(saw["rounds"].toInt(), 1);
  EXPECT_EQ(saw["environs"].toInt(), 0) << "no environment of the user's processes is readable";
  const QString pagePath = QString::fromStdString(page);
  bool pathSeen = false;
  for (const QJsonValue &value : saw["seen"].toArray()) {
    const QString seen = value.toString();
    pathSeen = pathSeen || seen.contains(pagePath);
    EXPECT_FALSE(seen.contains(token)) << seen.toStdString();
    EXPECT_FALSE(seen.contains(host)) << seen.toStdString();
    EXPECT_FALSE(seen.contains(secret)) << seen.toStdString();
  }
  EXPECT_TRUE(pathSeen) << "the watcher saw the browser's command line";
  QJsonObject reads = saw["reads"].toObject();
  EXPECT_FALSE(reads.isEmpty());
  for (const QString &file : reads.keys()) EXPECT_EQ(reads[file].toString(), "EACCES") << file.toStdString();

  squatter.closeWriteChannel();
  QJsonObject squatted = QJsonDocument::fromJson(run(squatter)).object();
  EXPECT_TRUE(squatted["received"].toArray().isEmpty()) << "the other account received a request";

  if (!restart) {
    srv->stop();
    ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
    return;
  }
  // A restarted server has a new secret, which the application reads once
  // the new pid file is there. The server's pages name
  // http://127.0.0.1:<port>/open for "Open in Browser": the application
  // asks the new server (with its new secret) and makes a new private page.
  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
  EXPECT_FALSE(srv->serving());
  srv->start();
  ASSERT_TRUE(waitUntil([&] { return srv->running(); }, 60000)) << srv->error().toStdString();
  EXPECT_NE(QString::fromLatin1(TRServerAuth::readSecret(app.cfg())), secret);
  opener.opened.clear();
  EXPECT_TRUE(TROpenExternalURL(app.server(), app.network(), QUrl(QStringLiteral("http://127.0.0.1:%1/open").arg(srv->port()))));
  ASSERT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }, 30000));
  EXPECT_NE(opener.opened.first(), pageUrl);
  EXPECT_TRUE(opener.opened.first().toLocalFile().startsWith(QString::fromStdString(runtimeDir() + "/trovia-open/")));

  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
}

TEST(OpenInBrowser, TheTokenReachesOnlyTheUsersChromiumWhichEndsInTheLibrary) {
  ASSERT_TRUE(QFile::exists(TROVIA_CHROMIUM)) << "chromium is needed (tools/packages.txt)";
  openInBrowserEndToEnd("chromium", "chromium.desktop", true);
}

TEST(OpenInBrowser, TheTokenReachesOnlyTheUsersFirefoxWhichEndsInTheLibrary) {
  ASSERT_TRUE(QFile::exists(TROVIA_FIREFOX)) << "firefox-esr is needed (tools/packages.txt)";
  openInBrowserEndToEnd("firefox", "firefox-esr.desktop", false);
}

// A default browser that asks the system's resolver, on a machine whose
// resolver asks the network's name server first, would send the server's
// private name off the machine: it gets a page that says what to do, with
// no token and no server address in it. Once the resolver answers
// .localhost names itself, the same browser gets the token's page.
TEST(OpenInBrowser, ABrowserThatWouldAskTheNetworkGetsNoToken) {
  // A browser of the system resolver's kind, as a desktop entry of the user's.
  fs::create_directories(home->path() / "data" / "applications");
  std::ofstream(home->path() / "data" / "applications" / "org.example.WebKitBrowser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Web\nExec=/bin/true %U\nMimeType=text/html;\n";
  setDefaultBrowser("org.example.WebKitBrowser.desktop");
  // /etc is a copy-on-write view inside the test's namespace.
  const std::string nsswitch = ReadFile("/etc/nsswitch.conf");
  auto hostsLine = [](const std::string &line) { std::ofstream("/etc/nsswitch.conf") << line << "\n"; };

  TRApp app;
  TServer *srv = &app.server();
  srv->start();
  ASSERT_TRUE(waitUntil([&] { return srv->running(); }, 60000)) << srv->error().toStdString();
  Opener opener;
  hostsLine("hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname");
  TRServerAuth::openInBrowser(app.server(), app.network());
  ASSERT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }, 30000));
  const QString explained = QString::fromStdString(ReadFile(opener.opened.first().toLocalFile().toStdString()));
  EXPECT_TRUE(explained.contains("Your library was not opened in this browser")) << explained.toStdString();
  EXPECT_TRUE(explained.contains("myhostname"));
  EXPECT_FALSE(explained.contains("<form")) << explained.toStdString();
  EXPECT_FALSE(explained.contains(".localhost:")) << explained.toStdString();
  EXPECT_FALSE(explained.contains(QString::number(srv->port()))) << explained.toStdString();

  opener.opened.clear();
  hostsLine("hosts: files myhostname dns");
  TRServerAuth::openInBrowser(app.server(), app.network());
  ASSERT_TRUE(waitUntil([&] { return !opener.opened.isEmpty(); }, 30000));
  const QString page = QString::fromStdString(ReadFile(opener.opened.first().toLocalFile().toStdString()));
  EXPECT_TRUE(page.contains("name=\"once\"")) << page.toStdString();
  std::ofstream("/etc/nsswitch.conf") << nsswitch;
  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
}

// Which browsers keep .localhost names to themselves, and which resolver
// configurations answer them on the machine.
TEST(LocalName, BrowsersAndResolversThatKeepLocalhostNamesHere) {
  struct {
    const char *id, *exe;
    bool itself;
  } browsers[] = {
      {"chromium.desktop", "/usr/bin/chromium", true},
      {"firefox-esr.desktop", "firefox-esr", true},
      {"org.mozilla.firefox.desktop", "/usr/bin/flatpak", true},
      {"com.brave.Browser.desktop", "/usr/bin/flatpak", true},
      {"google-chrome.desktop", "/usr/bin/google-chrome-stable", true},
      {"org.gnome.Epiphany.desktop", "epiphany", false},
      {"surf.desktop", "surf", false},
      {"", "", false},
  };
  for (const auto &b : browsers)
    EXPECT_EQ(TRResolvesLocalhostItself({b.id, b.exe}), b.itself) << b.id << " " << b.exe;

  struct {
    const char *text;
    bool keeps;
  } resolvers[] = {
      {"hosts: files dns", false},
      {"hosts: files mdns4_minimal [NOTFOUND=return] dns myhostname", false},
      {"hosts: files myhostname dns", true},
      {"hosts: mymachines resolve [!UNAVAIL=return] files myhostname dns", true},
      {"hosts: resolve [!UNAVAIL=return] files dns", true},
      {"hosts: files mdns4_minimal [NOTFOUND=return] myhostname dns", true},
      {"# hosts: myhostname\nhosts: dns myhostname", false},
      {"passwd: files", false},
      {"", false},
  };
  for (const auto &r : resolvers) EXPECT_EQ(TRSystemKeepsLocalhost(r.text), r.keeps) << r.text;
}

// Where the page may go: a folder of the user's that no other account can
// write to or replace; the page is always a new file, never a link.
TEST(OpenInBrowser, ThePageGoesOnlyIntoAPrivateFolderAsANewFile) {
  TempDir dir;
  const fs::path base = dir.path();
  const QUrl action(QStringLiteral("http://trovia-0123.localhost:8123/open"));
  const QByteArray token(64, 'a');
  auto write = [&](const fs::path &folder, trovia::Error *error = nullptr) {
    return TRServerAuth::writeOpenPage(QString::fromStdString(folder.string()), action, token, error);
  };

  // Made 0700 when absent; narrowed to 0700 when it is ours but open.
  QString first = write(base / "fresh");
  ASSERT_FALSE(first.isEmpty());
  struct stat st;
  ASSERT_EQ(stat((base / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(write(base / "fresh"), first) << "each page is a new file";
  fs::create_directory(base / "open");
  chmod((base / "open").c_str(), 0755);
  ASSERT_FALSE(write(base / "open").isEmpty());
  ASSERT_EQ(stat((base / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The page posts the token to the action by itself.
  const QString text = QString::fromStdString(ReadFile(first.toStdString()));
  const QString form = QStringLiteral("<form method=\"post\" action=\"http://trovia-0123.localhost:8123/open\">");
  const QString field = QStringLiteral("<input type=\"hidden\" name=\"once\" value=\"%1\">").arg(QString(64, 'a'));
  EXPECT_TRUE(text.contains(form)) << text.toStdString();
  EXPECT_TRUE(text.contains(field)) << text.toStdString();
  EXPECT_TRUE(text.contains("document.forms[0].submit()"));

  fs::create_directory(base / "target");
  fs::create_directory_symlink(base / "target", base / "link");
  fs::create_directories(base / "shared" / "pages");
  chmod((base / "shared").c_str(), 01777);
  fs::create_directory(base / "foreign");
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown((base / "foreign").c_str(), 4242, 4242), 0);
  }
  struct {
    const char *what;
    fs::path folder;
  } refused[] = {
      {"a link to a folder", base / "link"},
      {"under a folder others may write", base / "shared" / "pages"},
      {"another account's folder", base / "foreign"},
      {"a relative path", "relative"},
  };
  for (const auto &c : refused) {
    if (c.folder == base / "foreign" && !root) continue;
    trovia::Error error;
    EXPECT_TRUE(write(c.folder, &error).isEmpty()) << c.what;
    EXPECT_FALSE(error.description.empty()) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(base / "target"));
  EXPECT_TRUE(fs::is_empty(base / "shared" / "pages"));
  EXPECT_TRUE(fs::is_empty(base / "foreign"));
}

#include "open_test.moc"
#include "core/TRError.h"
