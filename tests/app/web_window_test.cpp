// The main window and the web windows: what they show as the server's
// state changes, page processes that end, the full screen, the window
// commands, script dialogs, load failures, context menus and the
// developer tools.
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
