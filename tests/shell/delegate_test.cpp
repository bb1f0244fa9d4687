// The application delegate with the real media server of the bundle: the
// launch, the menu bound to the server state, the menu actions, the quit
// decision and reopening.
#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QSettings>
#include <QScreen>
#include <QTimer>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "app/TRApp.h"
#include "app/TRAppDelegate.h"
#include "core/TRCfg.h"
#include "web/TRMainWindow.h"
#include "core/TRProc.h"
#include "desktop/TRShutdownWatch.h"
#include "core/TServer.h"
#include "app/app_support.h"
#include "cmd/TRCmd.h"
#include "shell_support.h"

namespace trovia::test {
namespace {

// Holds one application and, after launch(), its delegate with a running server. Tests call
// launch() themselves, so they can first set up a bus or an earlier server that the delegate is to
// find. TearDown ends the server process that is left, since several tests quit in ways that keep
// it running.
class DelegateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeBundleInfo(testBundlePath());
    logLines().clear();
    app = std::make_unique<TRApp>();
  }
  void TearDown() override {
    // A pid of zero means there is no server; passed to kill() it would signal the whole process
    // group of the test.
    if (pid_t pid = srv()->serverPid()) kill(pid, SIGTERM);
    for (pid_t pid : extra) kill(pid, SIGTERM);
    deleteWindows();
  }
  // The start goes on after applicationDidFinishLaunching() returns, so the state is polled until
  // the server runs. A failed assertion here leaves only launch(), not the test that called it.
  void launch() {
    delegate = std::make_unique<TRAppDelegate>(*app);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->launched());
    ASSERT_TRUE(waitUntil([&] { return status().running(); })) << srv()->error().toStdString();
  }
  TServer *srv() { return &app->server(); }
  const TRAppStatus &status() { return app->status(); }
  // Gives an empty string while there is no window or web view, so it can be polled while windows
  // come and go.
  QString windowURL() {
    TRMainWindow *win = app->mainWindow().window();
    return win && win->web() ? win->web()->url().toString() : QString();
  }
  bool waitGone(pid_t pid) {
    return waitUntil([pid] { return !processAlive(pid); });
  }
  // Asks the quit question and answers it.
  TRAppDelegate::TerminateReply quit(const QString &button, bool tick, QList<ShownDialog> *seen) {
    // The driver must exist before the question is asked, because the call below returns only with
    // the answer.
    DialogDriver driver(button, tick);
    auto reply = delegate->applicationShouldTerminate();
    pump(100);
    *seen = driver.seen();
    return reply;
  }

  // Members are destroyed from the last to the first: the delegate, which was given a reference to
  // the application, goes before it, and the home goes after both.
  PrivateHome home;
  std::unique_ptr<TRApp> app;
  std::unique_ptr<TRAppDelegate> delegate;
  std::vector<pid_t> extra;
};

TEST_F(DelegateTest, MenuFollowsTheServerThroughStartStopRestartAndToggle) {
  launch();
  EXPECT_EQ(status().stateText(), "Trovia Server Running");
  EXPECT_EQ(status().startText(), "Stop Server");
  EXPECT_TRUE(status().running() && !status().stopped() && !status().working());
  EXPECT_TRUE(status().hasLog());
  EXPECT_TRUE(delegate->beta1Hidden());
  ASSERT_TRUE(app->mainWindow().window());
  QString page = QStringLiteral("http://127.0.0.1:%1/face/index.html").arg(srv()->port());
  EXPECT_TRUE(waitUntil([&] { return windowURL() == page; })) << windowURL().toStdString();

  // The menu bar's items carry the state.
  ASSERT_TRUE(menuAction("Trovia Server Running"));
  EXPECT_FALSE(menuAction("Trovia Server Running")->isEnabled());
  // The same action serves for start and stop and only changes its text, so the pointer stays good
  // for the whole test.
  QAction *toggle = menuAction("Stop Server");
  ASSERT_TRUE(toggle);
  EXPECT_TRUE(toggle->isEnabled());
  EXPECT_TRUE(menuAction("Restart Server")->isEnabled());
  EXPECT_TRUE(menuAction("Open Server Log")->isEnabled());

  pid_t first = srv()->serverPid();
  toggle->trigger();
  // The state has changed by the time trigger() returns, though the process itself ends later.
  EXPECT_TRUE(status().working());
  EXPECT_EQ(status().stateText(), "Trovia Server Busy");
  EXPECT_FALSE(toggle->isEnabled());
  // Toggling while working does nothing.
  delegate->toggleStart();
  ASSERT_TRUE(waitUntil([&] { return status().stopped(); }));
  EXPECT_FALSE(processAlive(first));
  EXPECT_EQ(status().stateText(), "Trovia Server Stopped");
  // Qt may put a mnemonic mark in the text, so it is taken out before the comparison.
  EXPECT_EQ(toggle->text().remove('&'), "Start Server");
  EXPECT_TRUE(menuAction("Restart Server")->isEnabled());
  // Had the toggle above been queued instead of dropped, the server would start again within this
  // time.
  pump(500);
  EXPECT_TRUE(status().stopped());

  // Restart from every state ends with a new server running: stopped,
  // running, and working (a start under way, a stop under way).
  menuAction("Restart Server")->trigger();
  ASSERT_TRUE(waitUntil([&] { return status().running(); }));
  pid_t second = srv()->serverPid();
  EXPECT_NE(second, first);
  menuAction("Restart Server")->trigger();
  EXPECT_TRUE(status().working());
  // Running alone could still mean the old process; the changed pid shows that it was replaced.
  ASSERT_TRUE(waitUntil([&] { return status().running() && srv()->serverPid() != second; }));
  EXPECT_FALSE(processAlive(second));
  pid_t third = srv()->serverPid();
  // Stopping the server directly makes the restart arrive while the stop is under way, so it has
  // to be carried out once the old process has gone.
  srv()->stop();
  ASSERT_TRUE(status().working());
  delegate->restart();
  ASSERT_TRUE(waitUntil([&] { return status().running() && srv()->serverPid() != third; }));
  EXPECT_FALSE(processAlive(third));
  // Stops that were asked for must not be counted as the server ending by itself.
  EXPECT_FALSE(srv()->endedOnItsOwn());

  toggle->trigger();
  ASSERT_TRUE(waitUntil([&] { return status().stopped(); }));
  EXPECT_EQ(toggle->text().remove('&'), "Start Server");
}

// Steps build on each other: the same server has to survive the cancelled and the keeping quits,
// so that the last quit has something to stop.
TEST_F(DelegateTest, QuitQuestionAndTheRememberedChoice) {
  launch();
  pid_t server = srv()->serverPid();
  ASSERT_TRUE(srv()->own());
  QList<ShownDialog> seen;

  // Cancel stores nothing and keeps everything, checkbox or not.
  EXPECT_EQ(quit("Cancel", true, &seen), TRAppDelegate::TerminateCancel);
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, "Trovia");
  EXPECT_EQ(seen[0].text, "Quit Trovia?");
  EXPECT_EQ(seen[0].informative, "The server can keep running after Trovia quits, so that your library stays available to your other devices.");
  EXPECT_EQ(seen[0].checkbox, "Remember my choice and do not show this message again");
  EXPECT_TRUE(seen[0].buttons.contains("Keep Server Running") && seen[0].buttons.contains("Cancel") &&
              seen[0].buttons.contains("Stop Server and Quit"));
  // Neither key may exist, even though the box was ticked before Cancel.
  EXPECT_FALSE(QSettings().contains(QUIT_QUIET_PREF) || QSettings().contains(QUIT_MODE_PREF));
  // Escape is Cancel too.
  EXPECT_EQ(quit(QString(), false, &seen), TRAppDelegate::TerminateCancel);
  EXPECT_EQ(seen.size(), 1);

  // Keep, remembered: later quits keep the server without asking.
  EXPECT_EQ(quit("Keep Server Running", true, &seen), TRAppDelegate::TerminateNow);
  EXPECT_EQ(QSettings().value(QUIT_QUIET_PREF).toBool(), true);
  // Mode 1 keeps the server and mode 0, stored further down, stops it; the quiet key alone decides
  // whether the question is left out.
  EXPECT_EQ(QSettings().value(QUIT_MODE_PREF).toInt(), 1);
  EXPECT_EQ(quit(QString(), false, &seen), TRAppDelegate::TerminateNow);
  EXPECT_TRUE(seen.isEmpty());
  // A server being stopped would end a moment after the reply, so time passes before it is looked
  // at.
  pump(300);
  EXPECT_TRUE(processAlive(server));

  // Clearing the preferences brings the question back.
  QSettings().setValue("SomethingElse", 7);
  delegate->clearPreferences();
  EXPECT_FALSE(QSettings().contains(QUIT_QUIET_PREF) || QSettings().contains("SomethingElse"));
  EXPECT_EQ(quit("Stop Server and Quit", true, &seen), TRAppDelegate::TerminateNow);
  EXPECT_EQ(seen.size(), 1);
  EXPECT_EQ(QSettings().value(QUIT_QUIET_PREF).toBool(), true);
  EXPECT_EQ(QSettings().value(QUIT_MODE_PREF).toInt(), 0);
  // The reply does not wait for the process to end, so its end is polled.
  EXPECT_TRUE(waitGone(server));
}

TEST_F(DelegateTest, QuitWithoutAQuestion) {
  launch();
  pid_t server = srv()->serverPid();
  QList<ShownDialog> seen;

  // Remembered "Keep": no question, the server stays.
  QSettings().setValue(QUIT_QUIET_PREF, true);
  QSettings().setValue(QUIT_MODE_PREF, 1);
  EXPECT_EQ(quit(QString(), false, &seen), TRAppDelegate::TerminateNow);
  EXPECT_TRUE(seen.isEmpty());
  pump(300);
  EXPECT_TRUE(processAlive(server));

  // quitGUI: no question whatever is stored, the server stays.
  QSettings().clear();
  {
    // The driver would record a question if one came up; its own block removes it before the
    // checks that follow.
    DialogDriver driver{QString()};
    delegate->quitGUI();
    pump(300);
    EXPECT_TRUE(driver.seen().isEmpty());
  }
  // The flag tells this way of quitting apart from an ordinary quit.
  EXPECT_TRUE(delegate->quitGUIOnly());
  EXPECT_TRUE(processAlive(server));
}

TEST_F(DelegateTest, PowerOffAnnouncementStopsTheOwnServerWithoutAsking) {
  // The bus stands before launch() creates the delegate, so the delegate can listen on it from the
  // start.
  LogindBus system;
  launch();
  pid_t server = srv()->serverPid();
  // The stored choice is to keep the server without asking. The server ending all the same shows
  // that a power-off overrides it.
  QSettings().setValue(QUIT_QUIET_PREF, true);
  QSettings().setValue(QUIT_MODE_PREF, 1);
  // A called-off shutdown changes nothing.
  ASSERT_TRUE(system.announcePowerOff(false));
  // Nothing happening cannot be waited for, so a fixed time is given in which a wrong reaction
  // would show.
  pump(500);
  EXPECT_FALSE(delegate->shutdown());
  ASSERT_TRUE(system.announcePowerOff(true));
  ASSERT_TRUE(waitUntil([&] { return delegate->shutdown(); }));
  QList<ShownDialog> seen;
  EXPECT_EQ(quit(QString(), false, &seen), TRAppDelegate::TerminateNow);
  EXPECT_TRUE(seen.isEmpty());
  EXPECT_TRUE(waitGone(server));
}

// Any account may send a signal on the system bus. One that another account
// sends under logind's path, interface and member, to everyone, is not
// logind's: it is not taken for a power-off. logind's own comes after it on
// the same bus, so a forged one taken would have been counted first.
TEST(ShutdownWatch, AnotherAccountsPowerOffSignalIsNotTakenForOne) {
  LogindBus system;
  TRShutdownWatch watch;
  int announced = 0;
  QObject::connect(&watch, &TRShutdownWatch::willPowerOff, [&] { ++announced; });
  // A signal sent before the watch has subscribed would be lost, and the test would prove nothing.
  ASSERT_TRUE(waitUntil([&] { return watch.listening(); }));
  TemporaryAccount account;
  ASSERT_TRUE(account.made());
  QStringList emit = account.runAs({"env", "DBUS_SYSTEM_BUS_ADDRESS=" + QString::fromStdString(system.address()),
                                    "gdbus", "emit", "--system", "--object-path", "/org/freedesktop/login1", "--signal",
                                    "org.freedesktop.login1.Manager.PrepareForShutdown", "true"});
  QProcess sender;
  // The other account may have no access to the folder the test runs in, but it can enter the
  // root.
  sender.setWorkingDirectory("/");
  // The list is passed by reference, so start() sees it after takeFirst() has removed the program
  // name: "env" or whatever runAs() puts first is the program, the rest its arguments.
  sender.start(emit.takeFirst(), emit);
  ASSERT_TRUE(waitUntil([&] { return sender.state() == QProcess::NotRunning; }));
  // If the sender had failed, no forged signal would have been sent and a count of one would mean
  // nothing.
  ASSERT_EQ(sender.exitCode(), 0) << "the other account reaches the bus: " << sender.readAllStandardError().toStdString();
  ASSERT_TRUE(system.announcePowerOff(true));
  ASSERT_TRUE(waitUntil([&] { return announced > 0; }));
  // Leaves time for a second announcement, which would make the count 2.
  pump(200);
  EXPECT_EQ(announced, 1);
}

TEST_F(DelegateTest, AnAdoptedServerIsLeftRunningAtQuit) {
  // A server left running by an earlier session.
  const TRCfg *cfg = &app->cfg();
  // Started with the executable and arguments the application itself would use, but by the test,
  // so the delegate has to find it instead of creating it.
  QProcess earlier;
  earlier.setProgram(cfg->serverExecutable());
  earlier.setArguments(cfg->serverArguments());
  earlier.start();
  ASSERT_TRUE(earlier.waitForStarted());
  pid_t pid = static_cast<pid_t>(earlier.processId());
  // The server must have written its pid file before launch(); otherwise the delegate might not
  // see it and start one of its own.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(TServer::pidFilePath(pid).toStdString()); }));

  launch();
  EXPECT_FALSE(srv()->own());
  EXPECT_EQ(srv()->serverPid(), pid);
  QList<ShownDialog> seen;
  EXPECT_EQ(quit(QString(), false, &seen), TRAppDelegate::TerminateNow);
  EXPECT_TRUE(seen.isEmpty());
  pump(300);
  EXPECT_TRUE(processAlive(pid));
  // Quitting leaves this server alone, so the test that started it also ends it and waits for it.
  earlier.terminate();
  earlier.waitForFinished();
}

TEST_F(DelegateTest, PreferencesAboutAndTheStartCommand) {
  launch();
  // Without a server there are no pages to show, so About and the preferences first go through
  // dialogs; the same calls open pages once it runs.
  srv()->stop();
  ASSERT_TRUE(waitUntil([&] { return status().stopped(); }));

  {
    DialogDriver driver(QStringLiteral("OK"));
    delegate->showAbout();
    ASSERT_EQ(driver.seen().size(), 1);
    EXPECT_EQ(driver.seen()[0].title, "About Trovia");
    EXPECT_EQ(driver.seen()[0].informative, "Version 1.0.0");
  }
  {
    DialogDriver driver(QStringLiteral("Cancel"));
    delegate->showPrefs();
    ASSERT_EQ(driver.seen().size(), 1);
    EXPECT_EQ(driver.seen()[0].text, "Start server to edit preferences?");
    EXPECT_EQ(driver.seen()[0].buttons, QStringList({"Start", "Cancel"}));
    // Cancel must not start the server later either.
    pump(300);
    EXPECT_TRUE(status().stopped());
  }
  {
    DialogDriver driver(QStringLiteral("Start"));
    delegate->showPrefs();
    EXPECT_EQ(driver.seen().size(), 1);
  }
  // Agreeing to the start also remembers what was asked for: the preferences page opens once the
  // server is up.
  ASSERT_TRUE(waitUntil([&] { return status().running(); }));
  QString base = QStringLiteral("http://127.0.0.1:%1").arg(srv()->port());
  EXPECT_TRUE(waitUntil([&] { return windowURL() == base + "/face/prefs.html"; })) << windowURL().toStdString();
  delegate->showAbout();
  EXPECT_TRUE(waitUntil([&] { return windowURL() == base + "/face/about.html"; })) << windowURL().toStdString();

  // The page's "start" returns at once and starts the server afterwards.
  srv()->stop();
  ASSERT_TRUE(waitUntil([&] { return status().stopped(); }));
  TRCmdResult r = app->commands().run(nullptr, QJsonArray{"start"});
  // No events are handled between the command and these two checks, so a start made inside the
  // call would show here.
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(status().stopped());
  ASSERT_TRUE(waitUntil([&] { return status().running(); }));
}

TEST_F(DelegateTest, ReopenWithoutWindowsOpensTheMainWindowOnTheIndexPage) {
  launch();
  // Moves the window off the index page first, so that finding the index page later is due to the
  // reopening.
  delegate->showPrefs();
  app->mainWindow().window()->close();
  ASSERT_TRUE(waitUntil([&] { return !app->mainWindow().window(); }));
  // False means that the delegate has opened a window itself; with windows already visible it
  // returns true and leaves the rest to the caller.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  ASSERT_TRUE(app->mainWindow().window());
  EXPECT_TRUE(menuAction("Stop Server"));
  QString page = QStringLiteral("http://127.0.0.1:%1/face/index.html").arg(srv()->port());
  EXPECT_TRUE(waitUntil([&] { return windowURL() == page; })) << windowURL().toStdString();
  EXPECT_TRUE(delegate->applicationShouldHandleReopen(true));
}

// Pictures of the main window, its menu and the quit question, for a
// person to look at: run with TROVIA_SHOTS=<folder>.
TEST_F(DelegateTest, Screenshots) {
  // Without the variable the test is skipped before anything is launched, so ordinary runs do not
  // pay for its long pauses.
  const char *folder = getenv("TROVIA_SHOTS");
  if (!folder) GTEST_SKIP() << "set TROVIA_SHOTS to a folder";
  auto shoot = [folder](const char *name) {
    QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral("%1/%2.png").arg(folder, name));
  };
  launch();
  TRMainWindow *win = app->mainWindow().window();
  win->move(40, 40);
  // Gives the page time to load and paint before the screen is grabbed.
  pump(4000);
  shoot("main-window");

  QMenu *server = nullptr;
  for (QMenu *menu : win->menuBar()->findChildren<QMenu *>())
    if (menu->title().remove('&') == "Server") server = menu;
  ASSERT_TRUE(server);
  win->menuBar()->setActiveAction(server->menuAction());
  pump(800);
  shoot("menu-server");
  server->hide();
  pump(300);

  // Set up before the question, which blocks the call below. The timer fires while the dialog is
  // open, takes the picture and closes it, and only then can applicationShouldTerminate() return.
  QTimer::singleShot(1000, [&] {
    shoot("quit-dialog");
    if (QWidget *modal = QApplication::activeModalWidget()) modal->close();
  });
  delegate->applicationShouldTerminate();

  srv()->stop();
  ASSERT_TRUE(waitUntil([&] { return status().stopped(); }));
  pump(1500);
  shoot("main-window-stopped");
}

}  // namespace
}  // namespace trovia::test
