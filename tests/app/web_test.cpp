// Web windows, the main window and the script bridge, inside a real bundle
// (this program is built into it) with a small node server named
// TroviaServer that serves test pages.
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
#include "cmd/TRCmd.h"
#include "cmd/TRCmdContext.h"
#include "jsc/TRWebScript.h"
#include "support/temp_dir.h"
#include "web_server.h"

using namespace trovia::test;

void trovia_test_before_application() {
  // The application's spelling dictionary, where the build made one.
  if (QFileInfo::exists(QStringLiteral(TROVIA_DICTIONARIES)))
    qputenv("QTWEBENGINE_DICTIONARIES_PATH", TROVIA_DICTIONARIES);
  TRWebScript::prepareProcess();
  QStandardPaths::setTestModeEnabled(true);
  QCoreApplication::setOrganizationName("Trovia");
  QCoreApplication::setApplicationName("Trovia");
}

// Receives what the application hands to the desktop's default browser.
class UrlSink : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  void open(const QUrl &url) { opened << url; }
};

namespace {

// Runs `expression` in the window's page and gives its value as JSON, or
// "undefined".
QString eval(TRWindow *win, const QString &expression, int ms = kEventLimitMs) {
  // The main window makes its page once it has been drawn.
  if (!waitUntil([&] { return win->page() != nullptr; })) return QStringLiteral("<no page>");
  auto result = std::make_shared<std::optional<QString>>();
  win->page()->runJavaScript(
      QStringLiteral("(function(){ var r = (%1); return r === undefined ? 'undefined' : JSON.stringify(r); })()")
          .arg(expression),
      [result](const QVariant &v) { *result = v.toString(); });
  // A script sent while the page is being replaced may never answer.
  if (!waitUntil([&] { return result->has_value(); }, ms)) return QStringLiteral("<timeout>");
  return **result;
}

::testing::AssertionResult loaded(TRWindow *win, const QString &url) {
  // The document itself tells: the page's URL changes before it loads.
  QString expected = QString::fromUtf8(QJsonDocument(QJsonArray{url}).toJson(QJsonDocument::Compact));
  if (waitUntil([&] {
        return eval(win, "[location.href]", 3000) == expected && eval(win, "document.readyState", 3000) == "\"complete\"";
      }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the window shows "
                                       << eval(win, "[location.href, document.readyState]", 3000).toStdString()
                                       << " (loading: " << (win->page() && win->page()->isLoading()) << ")";
}

void screenshot(QWidget *win, const QString &name) {
  QString dir = QStringLiteral(TROVIA_SCREENSHOT_DIR);
  QDir().mkpath(dir);
  pump(300);  // let the compositor draw the last frame
  win->grab().save(dir + "/" + name + ".png");
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = &app.server();
    QDesktopServices::setUrlHandler("http", &sink, "open");
    QDesktopServices::setUrlHandler("file", &sink, "open");
  }
  void TearDown() override {
    QDesktopServices::unsetUrlHandler("http");
    QDesktopServices::unsetUrlHandler("file");
    srv->stopFast();
    qDeleteAll(app.web().windows.all());
    // Closed windows too, before the parts (the web profile) go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The main window on the server's index page.
  TRMainWindow *running() {
    app.mainWindow().show(trovia::server::Page::Library);
    srv->start();
    EXPECT_TRUE(waitUntil([&] { return srv->running(); }));
    TRMainWindow *main = app.mainWindow().window();
    EXPECT_TRUE(loaded(main, base() + "/face/index.html"))
        << main->mainFrameURL().toStdString() << " shows " << eval(main, "[location.href, document.readyState]").toStdString();
    return main;
  }
  QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(srv->port()); }
  // Loads a test page in `win` and waits for it.
  void open(TRWindow *win, const QString &url) {
    win->setMainFrameURL(url);
    ASSERT_TRUE(loaded(win, url)) << url.toStdString();
  }
  QString statusPage(const QString &query) {
    return TRMainWindow::statusPageURL(app.cfg().guiURL(), query);
  }

  TRApp app;
  TServer *srv = nullptr;
  UrlSink sink;
};

TEST(StatusPageURL, EscapingAndForms) {
  struct {
    const char *text, *escaped;
  } cases[] = {
      {"bad port: 99", "bad%20port:%2099"},
      {"a-b_c.d!e~f*g'h(i)j", "a-b_c.d!e~f*g'h(i)j"},
      {";/?:@&=+$,", ";/?:@&=+$,"},
      {"\"<>{}|\\^`", "%22%3C%3E%7B%7D%7C%5C%5E%60"},
      {"50% #1", "50%25%20%231"},
      {"line\nbreak\t", "line%0Abreak%09"},
      {"caf\xC3\xA9", "caf%C3%A9"},
  };
  for (auto &c : cases) EXPECT_EQ(TRMainWindow::escapeForURL(QString::fromUtf8(c.text)), c.escaped) << c.text;
  QUrl gui = QUrl::fromLocalFile("/opt/Trovia Folder/gui/");
  EXPECT_EQ(TRMainWindow::statusPageURL(gui, ""), "file:///opt/Trovia%20Folder/gui/index.html");
  EXPECT_EQ(TRMainWindow::statusPageURL(gui, "busy"), "file:///opt/Trovia%20Folder/gui/index.html?busy");
}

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
  struct {
    TRScriptValue value;
    int expected;
  } ints[] = {{480.9, 480}, {-3.7, -3}, {"640", 640}, {"  -12px", -12}, {"px", 0}, {1e12, 2147483647},
              {QJsonValue(), 0}, {"99999999999", 2147483647}};
  for (auto &c : ints) EXPECT_EQ(TRScript::int32(c.value), c.expected);
}

TEST_F(WebTest, MainWindowFollowsTheServerStates) {
  app.mainWindow().show(trovia::server::Page::Library);
  TRMainWindow *main = app.mainWindow().window();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->minimumSize(), QSize(300, 380));
  // On screen at once with plain widgets and the server's state; the web
  // view comes after the first draw and takes over with its first page.
  auto *launch = qobject_cast<TRLaunchView *>(main->centralWidget());
  ASSERT_TRUE(launch) << "the main window starts with its launch view";
  EXPECT_EQ(main->page(), nullptr) << "the web engine waits for the first draw";
  EXPECT_EQ(launch->accessibleName(), "Trovia Media Server is not running");
  EXPECT_EQ(main->mainFrameURL(), statusPage(""));
  ASSERT_TRUE(waitUntil([&] { return main->page() && main->centralWidget() == main->web(); }));
  ASSERT_TRUE(loaded(main, statusPage("")));
  EXPECT_EQ(main->windowTitle(), "Trovia Media Server");
  EXPECT_EQ(eval(main, "document.getElementById('state').textContent"), "\"Server stopped\"");
  screenshot(main, "main-stopped");

  srv->start();
  EXPECT_EQ(main->mainFrameURL(), statusPage("busy"));
  ASSERT_TRUE(loaded(main, statusPage("busy")));
  EXPECT_EQ(eval(main, "document.getElementById('state').textContent"), "\"Server busy\"");
  screenshot(main, "main-busy");

  ASSERT_TRUE(waitUntil([&] { return srv->running(); }));
  ASSERT_TRUE(loaded(main, base() + "/face/index.html"));
  EXPECT_EQ(main->windowTitle(), "Face Index");
  ASSERT_TRUE(waitUntil([&] { return main->page()->history()->count() == 1; }));
  EXPECT_FALSE(main->page()->history()->canGoBack()) << "status pages are not in the history";
  screenshot(main, "main-running");

  // A window opened by a page, then the server ends abnormally.
  EXPECT_EQ(eval(main, QStringLiteral("trovia('openWin', 'extra', '%1/face/about.html', 'Extra', 420, 300)").arg(base())),
            "undefined");
  ASSERT_EQ(app.web().windows.all().size(), 2);
  ASSERT_TRUE(loaded(app.web().windows.all().last(), base() + "/face/about.html"));
  screenshot(app.web().windows.all().last(), "opened-window");
  kill(srv->serverPid(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return srv->state() == TServer::Error; }));
  // Said in plain words, with a Start button; what the server said is
  // folded away under Details.
  QString errorPage = statusPage("ended!Unexpected%20termination%20with%20exit%20code:%209");
  ASSERT_TRUE(loaded(main, errorPage));
  EXPECT_EQ(eval(main, "document.getElementById('title').textContent"), "\"Trovia Media Server stopped unexpectedly\"");
  EXPECT_EQ(eval(main, "document.getElementById('detail').textContent"), "\"Unexpected termination with exit code: 9\"");
  EXPECT_EQ(eval(main, "[document.getElementById('details').open, getComputedStyle(document.getElementById('start')).display]"),
            "[false,\"inline-block\"]");
  EXPECT_TRUE(srv->endedOnItsOwn());
  EXPECT_EQ(app.web().windows.all().size(), 2) << "an error leaves other windows open";
  screenshot(main, "main-error");

  // Start again, on the preferences page, then stop: other windows close.
  app.mainWindow().show(trovia::server::Page::Preferences);
  srv->start();
  ASSERT_TRUE(waitUntil([&] { return srv->running(); }));
  ASSERT_TRUE(loaded(main, base() + "/face/prefs.html"));
  app.mainWindow().show(trovia::server::Page::About);  // while running: at once
  ASSERT_TRUE(loaded(main, base() + "/face/about.html"));
  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->state() == TServer::Stopped; }));
  ASSERT_TRUE(loaded(main, statusPage("")));
  EXPECT_EQ(app.web().windows.all().size(), 1);
  EXPECT_EQ(eval(main, "trovia('startPageURL')"), "undefined");
}

// What the window was last asked for is what it shows, whenever it was
// asked: the server's states follow each other faster than pages load.
TEST_F(WebTest, ThePageAskedForLastIsShownWhenAskedDuringAnotherLoad) {
  TRMainWindow *main = running();
  for (int round = 0; round < 12; ++round) {
    // From a server page to a file page: the engine changes processes.
    main->setMainFrameURL(base() + "/face/about.html");
    ASSERT_TRUE(loaded(main, base() + "/face/about.html"));
    main->setMainFrameURL(statusPage(QStringLiteral("busy&%1").arg(round)));
    ASSERT_TRUE(waitUntil([&] { return main->page()->isLoading(); }));
    // Asked at different points of the first load.
    pump(round % 6);
    QString last = statusPage(QStringLiteral("%1").arg(round));
    main->setMainFrameURL(last);
    ASSERT_TRUE(loaded(main, last)) << "round " << round;
  }
}

// A page whose process ends (a crash, the memory killer) is loaded again
// rather than left blank.
TEST_F(WebTest, APageWhoseProcessIsKilledIsLoadedAgain) {
  TRMainWindow *main = running();
  main->setMainFrameURL(base() + "/face/about.html");
  ASSERT_TRUE(loaded(main, base() + "/face/about.html"));
  qint64 first = main->page()->renderProcessPid();
  ASSERT_GT(first, 0);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] {
    qint64 now = main->page()->renderProcessPid();
    return now > 0 && now != first;
  }));
  EXPECT_TRUE(loaded(main, base() + "/face/about.html"));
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

// A page's element may take the whole screen at a person's key press (the
// viewer's video); the window follows and goes back, and its remembered
// frame stays the one it had.
TEST_F(WebTest, APageTakesTheFullScreenAndGivesItBack) {
  running();
  auto *win = new TRWindow(app.web(), "Full screen", QSize(500, 400));
  // A menu bar, as the main window has: it goes while the page has the screen.
  auto *bar = new QMenuBar(win);
  bar->addMenu("Menu");
  win->setMenuBar(bar);
  win->show();
  open(win, base() + "/test/fullscreen.html");
  EXPECT_EQ(eval(win, "document.fullscreenEnabled"), "true");
  const QRect frame = win->geometry();
  win->activateWindow();
  QWidget *target = win->findChild<QWebEngineView *>()->focusProxy();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, Qt::Key_F);
  ASSERT_TRUE(waitUntil([&] { return win->isFullScreen() && eval(win, "state.textContent") == "\"full\""; }));
  EXPECT_FALSE(bar->isVisible());
  QTest::keyClick(target, Qt::Key_F);
  ASSERT_TRUE(waitUntil([&] { return !win->isFullScreen() && eval(win, "state.textContent") == "\"normal\""; }));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_TRUE(waitUntil([&] { return win->geometry().size() == frame.size(); }));
}

TEST_F(WebTest, WindowCommands) {
  TRMainWindow *main = running();
  QString about = base() + "/face/about.html", blank = base() + "/test/blank.html";
  // Wrong counts do nothing.
  eval(main, QStringLiteral("trovia('openWin', 'a', '%1', 'A', 300)").arg(about));
  eval(main, QStringLiteral("trovia('openWin', 'a', '%1', 'A', 300, 200, 1)").arg(about));
  EXPECT_EQ(app.web().windows.all().size(), 1);
  // The main window's own URL brings it forward, whatever the name.
  eval(main, QStringLiteral("trovia('openWin', 'x', '%1/face/index.html', 'X', 300, 200)").arg(base()));
  EXPECT_EQ(app.web().windows.all().size(), 1);

  eval(main, QStringLiteral("trovia('openWin', 'about', '%1', 'About', '640', 480.9)").arg(about));
  ASSERT_EQ(app.web().windows.all().size(), 2);
  TRWindow *first = app.web().windows.all().last();
  EXPECT_EQ(first->webName(), "about");
  EXPECT_EQ(first->frameAutosaveName(), "about");
  EXPECT_EQ(first->centralWidget()->size(), QSize(640, 480));
  ASSERT_TRUE(loaded(first, about));
  // Same name, another URL: a second window cascaded from the first.
  eval(main, QStringLiteral("trovia('openWin', 'about', '%1', 'About 2', 300, 200)").arg(blank));
  ASSERT_EQ(app.web().windows.all().size(), 3);
  TRWindow *second = app.web().windows.all().last();
  EXPECT_TRUE(second->frameAutosaveName().isEmpty());
  EXPECT_EQ(second->pos(), first->pos() + QPoint(22, 22));
  // Window properties belong to one window and survive its page loads.
  ASSERT_TRUE(loaded(second, blank));
  eval(second, "trovia('winPropSet', 'p', 'second')");
  open(second, about);
  EXPECT_EQ(eval(second, "trovia('winPropGet', 'p')"), "\"second\"");
  EXPECT_EQ(eval(first, "trovia('winPropGet', 'p')"), "undefined");
  eval(second, "trovia('winPropDel', 'p')");
  EXPECT_EQ(eval(second, "trovia('winPropGet', 'p')"), "undefined");

  // newWin: the calling window's content size, no title of its own.
  main->resize(700, 500);
  eval(main, QStringLiteral("trovia('newWin', '%1')").arg(blank));
  ASSERT_EQ(app.web().windows.all().size(), 4);
  TRWindow *unnamed = app.web().windows.all().last();
  EXPECT_EQ(unnamed->centralWidget()->size(), QSize(700, 500));
  EXPECT_TRUE(unnamed->webName().isNull());
  ASSERT_TRUE(loaded(unnamed, blank));
  EXPECT_EQ(unnamed->windowTitle(), "Blank");

  // closeWin closes the calling window only.
  eval(unnamed, "trovia('closeWin')");
  ASSERT_TRUE(waitUntil([&] { return app.web().windows.all().size() == 3; }));
  // A named window opened again takes the frame saved for its name.
  first->move(120, 90);
  QRect saved = first->geometry();
  first->close();
  second->close();
  pump(200);
  eval(main, QStringLiteral("trovia('openWin', 'about', '%1/face/minfo.html', 'About', 640, 480)").arg(base()));
  EXPECT_EQ(app.web().windows.all().last()->geometry(), saved);
}

TEST_F(WebTest, ScriptDialogs) {
  TRMainWindow *main = running();
  QList<ShownDialog> seen;
  {
    DialogDriver answer("OK");
    EXPECT_EQ(eval(main, "alert('Hello')"), "undefined");
    EXPECT_EQ(eval(main, "confirm('Sure?')"), "true");
    seen += answer.seen();
  }
  {
    DialogDriver answer("Cancel");
    EXPECT_EQ(eval(main, "confirm('Sure?')"), "false");
    EXPECT_EQ(eval(main, "prompt('Name?', 'Ann')"), "null");
    seen += answer.seen();
  }
  {
    DialogDriver answer("");  // Escape
    EXPECT_EQ(eval(main, "confirm('Sure?')"), "false");
    seen += answer.seen();
  }
  ASSERT_GE(seen.size(), 4);
  EXPECT_EQ(seen[0].title, "Trovia Test");
  EXPECT_EQ(seen[0].text, "Hello");
  EXPECT_EQ(seen[1].buttons, (QStringList{"OK", "Cancel"}));
  // OK on a prompt whose field was emptied gives the empty string.
  QTimer emptier;
  QObject::connect(&emptier, &QTimer::timeout, [] {
    if (auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget())) {
      dialog->setTextValue("");
      dialog->accept();
    }
  });
  emptier.start(50);
  EXPECT_EQ(eval(main, "prompt('Name?', 'Ann')"), "\"\"");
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

// What the desktop's URL opener is given: a stand-in xdg-open first on PATH
// writes each call's argument as a line.
class RecordingOpener {
 public:
  RecordingOpener() {
    std::string script = dir_.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/opened\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    oldPath_ = qgetenv("PATH");
    qputenv("PATH", QByteArray::fromStdString(dir_.path().string()) + ':' + oldPath_);
  }
  ~RecordingOpener() { qputenv("PATH", oldPath_); }
  QStringList opened() const {
    QFile file(QString::fromStdString(dir_.file("opened")));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
  }

 private:
  TempDir dir_;
  QByteArray oldPath_;
};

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

// The desktop's file manager on the session bus, as far as revealing goes.
class FakeFileManager {
 public:
  FakeFileManager() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeFileManager::onCall, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    name_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection *, const char *, gpointer self) { static_cast<FakeFileManager *>(self)->owned = true; },
        nullptr, this, nullptr);
  }
  ~FakeFileManager() {
    g_bus_unown_name(name_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
  }
  QStringList shown;
  bool owned = false;  // the bus has given it the name

 private:
  static void onCall(GDBusConnection *, const char *, const char *, const char *, const char *, GVariant *parameters,
                     GDBusMethodInvocation *invocation, gpointer self) {
    GVariantIter *uris = nullptr;
    const char *startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const char *uri = nullptr;
    while (g_variant_iter_loop(uris, "&s", &uri)) static_cast<FakeFileManager *>(self)->shown << uri;
    g_variant_iter_free(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  GDBusConnection *bus_;
  guint object_ = 0, name_ = 0;
};

TEST_F(WebTest, RevealFileAsksTheFileManagerOrOpensTheFolder) {
  TRMainWindow *main = running();
  // Without a file manager on the bus, the folder opens.
  EXPECT_EQ(eval(main, "trovia('revealFile', '/tmp/some folder/a.jpg', 'ignored')"), "undefined");
  ASSERT_TRUE(waitUntil([&] { return !sink.opened.isEmpty(); }));
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile("/tmp/some folder"));
  FakeFileManager manager;
  ASSERT_TRUE(waitUntil([&] { return manager.owned; }));
  EXPECT_EQ(eval(main, "trovia('revealFile', '/tmp/some folder/a.jpg')"), "undefined");
  ASSERT_TRUE(waitUntil([&] { return !manager.shown.isEmpty(); }));
  EXPECT_EQ(manager.shown, QStringList{"file:///tmp/some%20folder/a.jpg"});
  EXPECT_EQ(eval(main, "trovia('revealFile')"), "undefined");
  EXPECT_EQ(sink.opened.size(), 1);
  // A name that is not UTF-8 (the byte E9), in the server's form and as
  // the file URL a page makes of it: the same bytes reach the file manager.
  manager.shown.clear();
  EXPECT_EQ(eval(main, "trovia('revealFile', '/tmp/caf\\udce9 x/b.jpg')"), "undefined");
  EXPECT_EQ(eval(main, "trovia('revealFile', 'file:///tmp/caf%E9%20x/b.jpg')"), "undefined");
  ASSERT_TRUE(waitUntil([&] { return manager.shown.size() == 2; }));
  EXPECT_EQ(manager.shown, QStringList({"file:///tmp/caf%E9%20x/b.jpg", "file:///tmp/caf%E9%20x/b.jpg"}));
  EXPECT_EQ(sink.opened.size(), 1);
}

TEST_F(WebTest, DroppedFilesAreListedUntilAWindowGoes) {
  TRMainWindow *main = running();
  auto drop = [&](const QList<QUrl> &urls, const QString &text) {
    QMimeData data;
    if (!urls.isEmpty()) data.setUrls(urls);
    if (!text.isEmpty()) data.setText(text);
    // Qt delivers a drop only during a real drag, which a test cannot make.
    app.web().windows.noteDrop(&data);
  };
  drop({QUrl::fromLocalFile("/tmp/a b.jpg"), QUrl::fromLocalFile("/tmp/c.pdf")}, "");
  EXPECT_EQ(eval(main, "trovia('dndFiles')"), "[\"/tmp/a b.jpg\",\"/tmp/c.pdf\"]");
  EXPECT_EQ(eval(main, "Array.isArray(trovia('dndFiles'))"), "true");
  drop({}, "just text");
  EXPECT_EQ(eval(main, "trovia('dndFiles')"), "undefined");
  drop({QUrl::fromLocalFile("/tmp/a.jpg")}, "");
  auto *other = new TRWindow(app.web(), "Other", QSize(300, 200));
  other->close();
  pump(300);
  EXPECT_EQ(eval(main, "trovia('dndFiles')"), "undefined");
}

TEST_F(WebTest, LoadFailuresShowOneAlertButCancelledLoadsNone) {
  TRMainWindow *main = running();
  DialogDriver answer("OK");
  const QList<ShownDialog> &seen = answer.seen();
  // Replaced before it finished: no alert.
  main->setMainFrameURL(base() + "/face/about.html");
  main->setMainFrameURL(base() + "/face/prefs.html");
  ASSERT_TRUE(loaded(main, base() + "/face/prefs.html"));
  pump(500);
  EXPECT_TRUE(seen.isEmpty());
  // A port where nothing listens.
  main->setMainFrameURL("http://127.0.0.1:39999/nothing.html");
  ASSERT_TRUE(waitUntil([&] { return !seen.isEmpty(); }));
  pump(500);
  EXPECT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, "Trovia Test");
  EXPECT_TRUE(seen[0].text.contains("CONNECTION_REFUSED")) << seen[0].text.toStdString() << " / " << seen[0].informative.toStdString();
}


// Acts on the next modal file panel once it is up; `act` closes it.
class PanelDriver {
 public:
  explicit PanelDriver(std::function<void(QFileDialog *)> act) : act_(std::move(act)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto *panel = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
      if (!panel || busy_) return;
      busy_ = true;
      ++seen;
      title = panel->windowTitle();
      act_(panel);
      if (panel->isVisible()) panel->reject();
      busy_ = false;
    });
    timer_.start(50);
  }
  int seen = 0;
  QString title;

 private:
  std::function<void(QFileDialog *)> act_;
  QTimer timer_;
  bool busy_ = false;
};

// The panel selects `path` (once its folder is read), then confirms.
void choose(QFileDialog *panel, const QString &path) {
  // Typed into the name field, as a user would.
  auto *name = panel->findChild<QLineEdit *>("fileNameEdit");
  ASSERT_TRUE(name);
  panel->setDirectory(QFileInfo(path).absolutePath());
  name->setText(path);
  waitUntil([&] { return panel->selectedFiles() == QStringList{path}; });
  static_cast<QDialog *>(panel)->accept();  // as the OK button does
}

TEST_F(WebTest, ChoosersGiveThePathOrNothingWhileOtherWindowsWork) {
  TRMainWindow *main = running();
  TempDir dir;
  QString file = QString::fromStdString(dir.write("picture one.jpg", "x"));
  QString folder = QString::fromStdString(dir.file("albums"));
  QDir().mkpath(folder + "/inner");
  auto *other = new TRWindow(app.web(), "Other", QSize(400, 300));
  other->show();
  open(other, base() + "/test/blank.html");
  eval(main, "trovia('textSet', 'shared', 'seen')");
  {
    // While the panel is up, another window's page runs and calls the bridge.
    QString fromOther;
    PanelDriver driver([&](QFileDialog *panel) {
      fromOther = eval(other, "trovia('textGet', 'shared')", 10000);
      choose(panel, file);
    });
    EXPECT_EQ(eval(main, "trovia('chooseFile', 'Pick a picture')"), '"' + file + '"');
    EXPECT_EQ(driver.title, "Pick a picture");
    EXPECT_EQ(fromOther, "\"seen\"");
  }
  struct {
    const char *call;
    QString pick;  // empty: cancel
    QString expected;
  } cases[] = {
      {"trovia('chooseFile')", "", "undefined"},
      {"trovia('chooseFile', 'Folder too')", folder, '"' + folder + '"'},
      {"trovia('chooseFolder', 'A folder', 'ignored')", folder + "/inner", '"' + folder + "/inner\""},
      {"trovia('chooseFolder')", "", "undefined"},
  };
  for (auto &c : cases) {
    PanelDriver driver([&](QFileDialog *panel) {
      if (!c.pick.isEmpty()) choose(panel, c.pick);
    });
    EXPECT_EQ(eval(main, c.call), c.expected) << c.call;
    EXPECT_EQ(driver.seen, 1) << c.call;
  }
  {
    // A plain file is never the chosen folder (the panel refuses it).
    PanelDriver driver([&](QFileDialog *panel) { choose(panel, file); });
    EXPECT_EQ(eval(main, "trovia('chooseFolder')"), "undefined");
  }
  // A title that is not text is a failure: one alert, no panel.
  QList<ShownDialog> seen;
  {
    DialogDriver answer("OK");
    EXPECT_EQ(eval(main, "trovia('chooseFile', {})"), "undefined");
    seen += answer.seen();
  }
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, "Expected a text for the panel title, got an object.");
}

// Clicks near the left end of the page element `id` with `button`. The
// first input events after a load can be lost before the page has drawn,
// so the click is repeated until the page has seen its press.
void clickElement(TRWindow *win, const char *id, Qt::MouseButton button) {
  QString where = eval(win, QStringLiteral("(function(){ var r = document.getElementById('%1').getBoundingClientRect();"
                                           " if (!window.presses) { window.presses = 0; addEventListener('mousedown',"
                                           " function () { ++window.presses; }, true); }"
                                           " return [r.left + 12, r.top + r.height / 2]; })()")
                                .arg(id));
  QJsonArray box = QJsonDocument::fromJson(where.toUtf8()).array();
  QPoint at(box[0].toInt(), box[1].toInt());
  QWidget *target = win->web()->focusProxy();
  QString before = eval(win, "window.presses");
  for (int attempt = 0; attempt < 20; ++attempt) {
    QTest::mouseMove(target, at);
    QTest::mousePress(target, button, Qt::NoModifier, at);
    QTest::mouseRelease(target, button, Qt::NoModifier, at);
    // A click the page missed is made again: the wait is a retry interval.
    if (waitUntil([&] { return eval(win, "window.presses", 3000) != before; }, 2000)) return;
  }
  ADD_FAILURE() << "the page saw no click on " << id;
}

// The texts of the next context menu, which is then closed, after choosing
// its item `pick` when one is named.
QStringList menuAfter(const std::function<void()> &open, const QString &pick = QString()) {
  QStringList texts;
  bool shown = false;
  QTimer reader;
  QObject::connect(&reader, &QTimer::timeout, [&] {
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!menu) return;
    if (!shown) {
      for (QAction *action : menu->actions()) texts << action->text().remove('&');
      for (QAction *action : menu->actions())
        if (!pick.isEmpty() && action->text().remove('&') == pick) action->trigger();
    }
    shown = true;
    menu->close();
  });
  reader.start(50);
  open();
  waitUntil([&] { return shown; });
  pump(1000);  // menus of repeated clicks close too
  return texts;
}

TEST_F(WebTest, ContextMenusKeepOnlyEditingReloadAndSpelling) {
  TRMainWindow *main = running();
  open(main, base() + "/test/menu.html");
  EXPECT_EQ(menuAfter([&] { clickElement(main, "text", Qt::RightButton); }), QStringList{"Reload"});
  if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DICTIONARIES_PATH")) GTEST_SKIP() << "no spelling dictionary built";
  // A misspelled word offers the dictionary's guesses first.
  eval(main, "document.getElementById('words').focus()");
  QStringList spelling;
  waitUntil([&] {
    spelling = menuAfter([&] { clickElement(main, "words", Qt::RightButton); });
    return spelling.size() > 3;
  });
  // Guesses such as "Help" for "Helo", then the editing items.
  ASSERT_GT(spelling.size(), 3) << spelling.join(", ").toStdString();
  EXPECT_EQ(spelling.mid(spelling.size() - 3), (QStringList{"Cut", "Copy", "Paste"}));
  for (const QString &guess : spelling.mid(0, spelling.size() - 3)) EXPECT_TRUE(guess.startsWith("He")) << guess.toStdString();
  // Choosing a guess puts it in place of the misspelled word.
  menuAfter([&] { clickElement(main, "words", Qt::RightButton); }, spelling[0]);
  EXPECT_TRUE(waitUntil([&] { return eval(main, "document.getElementById('words').value") == '"' + spelling[0] + '"'; }))
      << eval(main, "document.getElementById('words').value").toStdString();
}

// What the web engine asks the page for when a file input is activated.
class FileInputPage : public TRWebPage {
 public:
  using TRWebPage::TRWebPage;
  using TRWebPage::chooseFiles;
};

TEST_F(WebTest, FileInputsUseTheApplicationsPanel) {
  TempDir dir;
  QString a = QString::fromStdString(dir.write("a.txt", "a")), b = QString::fromStdString(dir.write("b c.txt", "b"));
  FileInputPage page(app.web(), nullptr);
  {
    PanelDriver driver([&](QFileDialog *panel) {
      panel->setDirectory(QString::fromStdString(dir.path().string()));
      panel->findChild<QLineEdit *>("fileNameEdit")->setText("\"a.txt\" \"b c.txt\"");
      waitUntil([&] { return panel->selectedFiles().size() == 2; });
      static_cast<QDialog *>(panel)->accept();
    });
    EXPECT_EQ(page.chooseFiles(QWebEnginePage::FileSelectOpenMultiple, {}, {}), (QStringList{a, b}));
  }
  {
    PanelDriver driver([&](QFileDialog *panel) { choose(panel, a); });
    EXPECT_EQ(page.chooseFiles(QWebEnginePage::FileSelectOpen, {}, {}), QStringList{a});
  }
  {
    PanelDriver driver([](QFileDialog *) {});  // cancelled
    EXPECT_EQ(page.chooseFiles(QWebEnginePage::FileSelectOpen, {}, {}), QStringList{});
    EXPECT_EQ(driver.seen, 1);
  }
}

TEST_F(WebTest, DeveloperToolsOpenInAWindowOfTheirOwnWithoutTheBridge) {
  TRMainWindow *main = running();
  main->showWebInspector();
  QWebEngineView *tools = nullptr;
  ASSERT_TRUE(waitUntil([&] {
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *view = qobject_cast<QWebEngineView *>(w); view && view->isVisible() && w->windowTitle() == "Web Inspector")
        tools = view;
    return tools && tools->url().scheme() == "devtools";
  }));
  eval(main, "trovia('textSet', 'probe', 'own')");
  auto answer = std::make_shared<std::optional<QString>>();
  ASSERT_TRUE(waitUntil([&] {
    tools->page()->runJavaScript("typeof trovia === 'function' ? String(trovia('textGet', 'probe')) : 'none'",
                                 [answer](const QVariant &v) { *answer = v.toString(); });
    return waitUntil([&] { return answer->has_value(); }, 3000);
  }));
  EXPECT_NE(**answer, "own");
  // The developer tools go with their window.
  QPointer<QWebEngineView> gone(tools);
  main->close();
  ASSERT_TRUE(waitUntil([&] { return !gone || !gone->isVisible(); }));
}

}  // namespace

#include "web_test.moc"
