// The script bridge: the one command table, values both ways, which pages
// may call it, the server's access key, and the URLs pages hand to the
// desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QJsonDocument>
#include <QJsonObject>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineView>

#include <gio/gio.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "app/TRApp.h"
#include "core/TRCfg.h"
#include "app/TRCommands.h"
#include "desktop/TRLaunchView.h"
#include "web/TRMainWindow.h"
#include "desktop/TRServerAuth.h"
#include "web/TRWebPage.h"
#include "web/TRWindow.h"
#include "core/TServer.h"
#include "app_support.h"
#include "web_support.h"
#include "cmd/TRCmd.h"
#include "cmd/TRCmdContext.h"
#include "jsc/TRWebScript.h"
#include "support/temp_dir.h"
#include "web_server.h"

using namespace trovia::test;

namespace {

// A context for commands that ask nothing of the application.
class NoApplication : public TRCmdContext {
 public:
  TServer &server() override { throw std::logic_error("no server here"); }
  TRUpdater *updater() override { return nullptr; }
  QHash<QString, QJsonValue> &sharedTexts() override { return texts; }
  QNetworkAccessManager &network() override { return net; }
  void startAtLoginChanged(bool) override {}
  QHash<QString, QJsonValue> texts;
  QNetworkAccessManager net;
};

TEST(Registry, OneTableOfCommands) {
  NoApplication context;
  const TRCmdTable table(TRAppCommandTable(), context);
  // The 15 window, text, file and URL commands, start, startAtLogin,
  // mediaState and the update commands.
  EXPECT_EQ(table.count(), 21);
  EXPECT_FALSE(table.run(nullptr, {}));
  EXPECT_FALSE(table.run(nullptr, {"noSuchCommand"}));
  EXPECT_TRUE(table.find("dndFiles"));
  EXPECT_FALSE(table.find("dndfiles"));
  // Only the file choosers run a panel of their own.
  for (const char *name : {"chooseFile", "chooseFolder", "revealFile", "openWin", "start"})
    EXPECT_EQ(table.showsPanel({name}), QByteArray(name).startsWith("choose")) << name;
  EXPECT_FALSE(table.showsPanel({}));
  EXPECT_FALSE(table.showsPanel({7}));
  // Without an updater the update commands answer 0 and do nothing.
  EXPECT_EQ(table.run(nullptr, {"getUpdateInterval"}), TRCmdResult(QJsonValue(0)));
  EXPECT_FALSE(table.run(nullptr, {"setUpdateInterval", 3600}));
  EXPECT_FALSE(table.run(nullptr, {"checkUpdate"}));
  // The texts pages share are their application's: another one in the
  // same process sees none of them.
  NoApplication otherContext;
  const TRCmdTable other(TRAppCommandTable(), otherContext);
  EXPECT_FALSE(table.run(nullptr, {"textSet", "k", "v"}));
  EXPECT_EQ(table.run(nullptr, {"textGet", "k"}), TRCmdResult(QJsonValue("v")));
  EXPECT_FALSE(other.run(nullptr, {"textGet", "k"}));
  struct {
    TRScriptValue value;
    int expected;
  } ints[] = {{480.9, 480}, {-3.7, -3}, {"640", 640}, {"  -12px", -12}, {"px", 0}, {1e12, 2147483647},
              {QJsonValue(), 0}, {"99999999999", 2147483647}};
  for (auto &c : ints) EXPECT_EQ(TRScript::int32(c.value), c.expected);
}


TEST_F(WebTest, BridgeConvertsValuesBothWays) {
  TRMainWindow *main = running();
  struct {
    const char *call, *expected;
  } cases[] = {
      {"trovia()", "undefined"},
      {"trovia('noSuchCommand', 1)", "undefined"},
      {"trovia('textget', 'a')", "undefined"},
      {"trovia('textSet', 's', 'text') || trovia('textGet', 's')", "\"text\""},
      {"trovia('textSet', 'n', 2.5) || trovia('textGet', 'n')", "2.5"},
      {"trovia('textSet', 't', true) || [trovia('textGet', 't'), typeof trovia('textGet', 't')]", "[1,\"number\"]"},
      {"trovia('textSet', 'f', false) || trovia('textGet', 'f')", "0"},
      {"trovia('textSet', 'o', {a: [1, 'x']}) || trovia('textGet', 'o')", "{\"a\":[1,\"x\"]}"},
      {"trovia('textSet', 'u', undefined) || trovia('textGet', 'u')", "undefined"},
      {"trovia('textSet', 'z', null) || trovia('textGet', 'z')", "null"},
      {"trovia('textDel', 's') || trovia('textGet', 's')", "undefined"},
      {"trovia('textDel', 'never-set')", "undefined"},
      {"trovia('textGet')", "undefined"},
      {"trovia('textSet', 'x', 1, 2) || trovia('textGet', 'x')", "undefined"},
      {"trovia('startPageURL')", nullptr},
      {"typeof trovia", "\"function\""},
      {"trovia.textGet", "undefined"},
      {"trovia('textSet', 'big', 'é'.repeat(300000)) || trovia('textGet', 'big').length", "300000"},
      {"trovia('textSet', 'huge', 'x'.repeat(3000000))", "undefined"},
  };
  for (auto &c : cases) {
    QString expected = c.expected ? QString(c.expected) : QStringLiteral("\"%1/face/index.html\"").arg(base());
    EXPECT_EQ(eval(main, c.call), expected) << c.call;
  }
  // Calls while the page goes away get undefined and break nothing.
  eval(main, "addEventListener('pagehide', function () { window.last = trovia('textSet', 'gone', 'yes'); })");
  open(main, base() + "/test/blank.html");
  EXPECT_EQ(eval(main, "trovia('textSet', 'after', 1) || trovia('textGet', 'after')"), "1");
  // A stored value reaches another window's pages too.
  auto *other = new TRWindow(app.web(), "Other", QSize(400, 300));
  other->show();
  open(other, base() + "/test/blank.html");
  EXPECT_EQ(eval(other, "trovia('textGet', 'o')"), "{\"a\":[1,\"x\"]}");
}

TEST_F(WebTest, ANumberAsCommandNameShowsOneAlertAndThePageGoesOn) {
  TRMainWindow *main = running();
  QList<ShownDialog> seen;
  {
    DialogDriver answer("OK");
    EXPECT_EQ(eval(main, "trovia(42)"), "undefined");
    EXPECT_EQ(eval(main, "trovia('openWin', 7, 'u', 't', 1, 1)"), "undefined");
    seen += answer.seen();
  }
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[0].text, "Expected a text for the command name, got a number.");
  EXPECT_EQ(seen[1].text, "Expected a text for the window name, got a number.");
  EXPECT_EQ(eval(main, "trovia('textSet', 'k', 'v') || trovia('textGet', 'k')"), "\"v\"");
}

TEST_F(WebTest, OtherOriginsAreRefused) {
  TRMainWindow *main = running();
  EXPECT_EQ(eval(main, "trovia('textSet', 'probe', 'own') || trovia('textGet', 'probe')"), "\"own\"");
  // The same server under another name is another origin.
  QString foreign = QStringLiteral("http://localhost:%1/test/blank.html").arg(srv->port());
  open(main, foreign);
  EXPECT_EQ(eval(main, "typeof trovia"), "\"function\"");
  EXPECT_EQ(eval(main, "trovia('textSet', 'probe', 'foreign')"), "undefined");
  EXPECT_EQ(eval(main, "trovia('textGet', 'probe')"), "undefined");
  // Frames: the own one acts on the same window, the foreign one is refused.
  open(main, base() + "/test/frames.html");
  ASSERT_TRUE(waitUntil([&] { return eval(main, "Object.keys(window.results).length") == "3"; }));
  EXPECT_EQ(eval(main, "window.results['127.0.0.1']"), "\"own\"");
  EXPECT_EQ(eval(main, "window.results['127.0.0.1?sandboxed']"), "\"own\"");
  EXPECT_EQ(eval(main, "trovia('winPropGet', 'set-by-127.0.0.1?sandboxed')"), "\"yes\"");
  EXPECT_EQ(eval(main, "window.results['localhost']"), "\"undefined\"");
  EXPECT_EQ(eval(main, "trovia('winPropGet', 'set-by-127.0.0.1')"), "\"yes\"");
  EXPECT_EQ(eval(main, "trovia('winPropGet', 'set-by-localhost')"), "undefined");
  EXPECT_TRUE(main->userProps().contains("set-by-127.0.0.1"));
  // The local status page is one of the application's own pages.
  open(main, statusPage(""));
  EXPECT_EQ(eval(main, "trovia('textGet', 'probe')"), "\"own\"");
}

// The access key goes with the application's own requests to the serving
// server, and with nothing else: not to another local port, not to the
// same server under another name.
TEST_F(WebTest, TheAccessKeyGoesToTheServingServerOnly) {
  // The test server makes a key where the application reads it.
  qputenv("TROVIA_TEST_KEY_FILE", QFile::encodeName(TRServerAuth::secretPath(app.cfg())));
  TRMainWindow *main = running();
  // The real pages' policy keeps them from other origins; a test page
  // without it tries them, as a page that could would.
  open(main, base() + "/test/blank.html");
  WebServer other;
  other.set("/probe", {200, "ok", {}});
  const QString sameElsewhere = QStringLiteral("http://localhost:%1/test/blank.html?elsewhere").arg(srv->port());
  eval(main, QStringLiteral("fetch('%1', {mode: 'no-cors'}), fetch('%2', {mode: 'no-cors'}), 1")
                 .arg(other.url("/probe"), sameElsewhere));
  ASSERT_TRUE(waitUntil([&] { return other.requests("/probe") == 1; }));
  for (const QString &head : other.heads())
    EXPECT_FALSE(head.contains("x-trovia-key", Qt::CaseInsensitive)) << head.toStdString();
  // What the serving server received, and with which key, once the request
  // under the other name has reached it (the two requests go side by side).
  QString listed;
  ASSERT_TRUE(waitUntil([&] {
    listed = eval(main, "window.keysSeen || null");
    if (listed.contains("?elsewhere")) return true;
    // One listing at a time, asked again once the last one came.
    eval(main, "window.keysAsked || (window.keysAsked = fetch('/test/keys').then((r) => r.json())"
               ".then((k) => { window.keysSeen = k; window.keysAsked = null; })), 1");
    return false;
  }));
  const QJsonArray keys = QJsonDocument::fromJson(listed.toUtf8()).array();
  bool indexSeen = false, elsewhereSeen = false;
  for (const QJsonValue &v : keys) {
    const QJsonObject k = v.toObject();
    const QString path = k["path"].toString();
    if (path == "/face/index.html") {
      indexSeen = true;
      EXPECT_EQ(k["key"].toString(), "own") << "the window's own page comes with the key";
    }
    if (path.endsWith("?elsewhere")) {
      elsewhereSeen = true;
      EXPECT_EQ(k["key"].toString(), "none") << "the same server under another name gets no key";
    }
    if (path == "/test/keys") EXPECT_EQ(k["key"].toString(), "own") << "the page's own requests come with it";
  }
  EXPECT_TRUE(indexSeen) << listed.toStdString();
  EXPECT_TRUE(elsewhereSeen) << listed.toStdString();
}


TEST_F(WebTest, UrlCommandsAndNewWindowRequests) {
  TRMainWindow *main = running();
  // URLs go to the default application, unchanged; text that is no URL does not.
  EXPECT_EQ(eval(main, "trovia('openURL', 'http://127.0.0.1:9/x?y=1')"), "undefined");
  EXPECT_EQ(eval(main, "trovia('openURL')"), "undefined");
  EXPECT_EQ(eval(main, "trovia('openURL', 'not a url')"), "undefined");
  // A link asking for a new window goes to the default browser as well.
  eval(main, "document.getElementById('blank').click()");
  ASSERT_TRUE(waitUntil([&] { return sink.opened.size() == 2; }));
  EXPECT_EQ(sink.opened[0], QUrl("http://127.0.0.1:9/x?y=1"));
  EXPECT_EQ(sink.opened[1], QUrl("http://127.0.0.1:9/elsewhere.html"));
  EXPECT_EQ(main->mainFrameURL(), base() + "/face/index.html");
  EXPECT_EQ(app.web().windows.all().size(), 1);
}


TEST_F(WebTest, OnlyWebAndMailURLsReachTheDesktopsOpener) {
  TRMainWindow *main = running();
  QDesktopServices::unsetUrlHandler("http");
  QDesktopServices::unsetUrlHandler("file");
  RecordingOpener opener;
  logLines().clear();
  const char *refused[] = {"file:///etc/passwd", "smb://host/share", "javascript:alert(1)", "ftp://host/x",
                           "x-scheme-handler:run"};
  for (const char *url : refused)
    EXPECT_EQ(eval(main, QStringLiteral("trovia('openURL', '%1')").arg(url)), "undefined") << url;
  for (const char *url : {"https://example.org/a?b=1", "mailto:someone@example.org", "HTTP://example.org/up"})
    EXPECT_EQ(eval(main, QStringLiteral("trovia('openURL', '%1')").arg(url)), "undefined") << url;
  // New-window requests follow the same rule.
  open(main, base() + "/test/links.html");
  eval(main, "document.getElementById('file').click()");
  eval(main, "document.getElementById('web').click()");
  ASSERT_TRUE(waitUntil([&] { return opener.opened().size() == 4; })) << opener.opened().join(' ').toStdString();
  pump(1000);
  // Each URL goes to an opener process of its own: they may finish in any order.
  QStringList opened = opener.opened();
  opened.sort();
  EXPECT_EQ(opened, (QStringList{"http://127.0.0.1:9/elsewhere.html", "http://example.org/up",
                                 "https://example.org/a?b=1", "mailto:someone@example.org"}));
  EXPECT_GE(logLines().filter("Not opening a URL with the scheme").size(), 5);
  EXPECT_TRUE(logHas("Not opening a URL with the scheme \"file\": file:///etc/passwd"));
  EXPECT_EQ(app.web().windows.all().size(), 1);
}

TEST_F(WebTest, AnEndedServersPortGivesItsNewOwnerNoBridge) {
  running();
  auto *other = new TRWindow(app.web(), "Other", QSize(400, 300));
  other->show();
  QString url = base() + "/test/blank.html";
  open(other, url);
  EXPECT_EQ(eval(other, "trovia('textSet', 'probe', 'own') || trovia('textGet', 'probe')"), "\"own\"");
  quint16 port = srv->port();
  kill(srv->serverPid(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return srv->state() == TServer::Error; }));
  EXPECT_EQ(srv->port(), 0);
  // Another program takes the port; the still open window reloads.
  QProcess impostor;
  impostor.start("node", {"-e", QStringLiteral("require('http').createServer((q, r) => { r.setHeader('Content-Type', "
                                               "'text/html'); r.end('<title>Impostor</title>'); })"
                                               ".listen(%1, '127.0.0.1', () => console.log('up'))")
                                    .arg(port)});
  ASSERT_TRUE(waitUntil([&] { return impostor.canReadLine(); }));
  other->page()->triggerAction(QWebEnginePage::Reload);
  ASSERT_TRUE(waitUntil([&] { return eval(other, "document.title", 3000) == "\"Impostor\""; }));
  EXPECT_EQ(eval(other, "typeof trovia"), "\"function\"");
  EXPECT_EQ(eval(other, "trovia('textGet', 'probe')"), "undefined");
  impostor.kill();
  impostor.waitForFinished();
}

TEST_F(WebTest, FilePagesReachNoOtherFile) {
  TRMainWindow *main = running();
  TempDir dir;
  dir.write("secret.txt", "secret");
  QString page = QUrl::fromLocalFile(QString::fromStdString(dir.write(
      "reader.html", "<title>Reader</title><script>var x = new XMLHttpRequest(); try { x.open('GET', 'secret.txt', "
                     "false); x.send(); window.got = x.responseText; } catch (e) { window.got = 'refused'; }</script>")))
                     .toString();
  open(main, page);
  EXPECT_EQ(eval(main, "window.got"), "\"refused\"");
  // The status page still has the bridge.
  open(main, statusPage(""));
  EXPECT_EQ(eval(main, "trovia('textSet', 'k', 1) || trovia('textGet', 'k')"), "1");
}


}  // namespace
