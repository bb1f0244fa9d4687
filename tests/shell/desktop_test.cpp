// The application as a desktop citizen, in process: the start-at-login
// entry (menu item and script command), a hidden start without a tray, the
// notice of a server error while no window is shown, and the desktop's
// light or dark preference.
#include <QAction>
#include <QApplication>
#include <QJsonArray>
#include <QMenu>
#include <QMenuBar>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "app/TRApp.h"
#include "app/TRAppDelegate.h"
#include "desktop/TRAppearance.h"
#include "desktop/TRAutostart.h"
#include "core/TRCfg.h"
#include "web/TRMainWindow.h"
#include "core/TServer.h"
#include "app/app_support.h"
#include "cmd/TRCmd.h"
#include "desktop_bus.h"
#include "shell_support.h"
#include "support/files.h"
#include "core/TRError.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

// The expected strings carry C++ escaping on top of the entry's own. For /srv/$x/Trovia the
// quoting step puts one backslash before the $, and the key's value step doubles it, so the file
// holds two; the literal needs four. A percent sign is doubled because % starts a field code in
// Exec, and that alone calls for no quotes.
TEST(Autostart, ExecQuoting) {
  struct {
    const char *program, *exec;
  } cases[] = {
      {"/opt/Trovia/Contents/Executables/Trovia", "/opt/Trovia/Contents/Executables/Trovia"},
      {"/home/a b/Trovia", "\"/home/a b/Trovia\""},
      {"/srv/100%/Trovia", "/srv/100%%/Trovia"},
      // Inside quotes $ is escaped, and the key's value doubles backslashes.
      {"/srv/$x/Trovia", "\"/srv/\\\\$x/Trovia\""},
      {"/srv/a\"b/Trovia", "\"/srv/a\\\\\"b/Trovia\""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(TRAutostart::quoteExec(QString::fromUtf8(c.program)), QString::fromUtf8(c.exec)) << c.program;
}

TEST(Autostart, FolderFollowsXdgConfigHome) {
  PrivateHome home;
  EXPECT_EQ(TRAutostart::entryPath().toStdString(), home.path() + "/config/autostart/com.trovia.Trovia.desktop");
  // With the variable gone the path falls back to .config below the home folder. This only passes
  // if entryPath reads the environment on every call instead of keeping its first answer.
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(TRAutostart::entryPath().toStdString(), home.path() + "/.config/autostart/com.trovia.Trovia.desktop");
}

TEST(Autostart, DisabledEntriesAndUnwritableFolders) {
  PrivateHome home;
  std::string entry = home.path() + "/config/autostart/com.trovia.Trovia.desktop";
  // Neither the entry nor its folder exists yet, which counts as off.
  EXPECT_FALSE(TRAutostart::enabled());
  fs::create_directories(home.path() + "/config/autostart");
  struct {
    const char *text;
    bool on;
  } entries[] = {
      {"[Desktop Entry]\nExec=trovia --hidden\n", true},
      {"[Desktop Entry]\nExec=trovia --hidden\nHidden=true\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      // Keys of other groups do not count.
      {"[Desktop Entry]\nExec=trovia\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const auto &e : entries) {
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // enabled() reads it. Opening it also truncates the entry of the previous round.
    std::ofstream(entry) << e.text;
    EXPECT_EQ(TRAutostart::enabled(), e.on) << e.text;
  }
  // Switching off removes the entry the desktop may have altered.
  EXPECT_TRUE(TRAutostart::setEnabled(false, QStringLiteral("/x/Trovia")));
  EXPECT_FALSE(fs::exists(entry));

  // A file where the folder belongs: a clear error, nothing written.
  fs::remove_all(home.path() + "/config/autostart");
  // A plain file in the folder's place stops the entry from being created for root too, whom
  // permission bits would not hold back.
  std::ofstream(home.path() + "/config/autostart") << "not a folder";
  trovia::Error error;
  EXPECT_FALSE(TRAutostart::setEnabled(true, QStringLiteral("/x/Trovia"), &error));
  EXPECT_TRUE(TRErrorText(error).contains(QStringLiteral("autostart"))) << error.description;
  TRApp app;
  // Through the page's command the same failure comes out of dispatch as an exception instead of a
  // false result.
  EXPECT_THROW(app.commands().dispatch(nullptr, QJsonArray{"startAtLogin", 1}), TRCmdFailure);
}

// Runs the delegate in process against a real server. SetUp only builds the application; a test
// calls launch itself, because it may need something in place first, such as a notification
// server, and chooses whether the start is hidden.
class DesktopDelegate : public ::testing::Test {
 protected:
  void SetUp() override {
    writeBundleInfo(testBundlePath());
    app = std::make_unique<TRApp>();
  }
  void TearDown() override {
    // The pid is zero when no server runs, and kill with pid 0 would signal the test's own process
    // group, hence the check.
    if (pid_t pid = srv()->serverPid()) kill(pid, SIGTERM);
    deleteWindows();
  }
  // Returns once the server runs, so tests may use its pid straight away. A failed ASSERT in here
  // leaves only this method; the test body carries on after it.
  void launch(bool hidden) {
    delegate = std::make_unique<TRAppDelegate>(*app);
    delegate->setStartHidden(hidden);
    delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(delegate->launched());
    ASSERT_TRUE(waitUntil([&] { return app->status().running(); })) << srv()->error().toStdString();
  }
  TServer *srv() { return &app->server(); }

  // Members are destroyed in reverse order: the delegate goes before the application it was given,
  // and the private home outlives both.
  PrivateHome home;
  std::unique_ptr<TRApp> app;
  std::unique_ptr<TRAppDelegate> delegate;
};

TEST_F(DesktopDelegate, StartAtLoginFromTheMenuAndThePage) {
  launch(false);
  std::string entry = home.path() + "/config/autostart/com.trovia.Trovia.desktop";
  QAction *login = menuAction("Start at Login");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->isCheckable());
  EXPECT_FALSE(login->isChecked());

  login->trigger();
  ASSERT_TRUE(fs::exists(entry));
  std::string text = ReadFile(entry);
  // Built with quoteExec so that the check holds wherever the test program lies. The key in front
  // and the line break behind pin the end of the line, so nothing may follow --hidden.
  std::string exec = "Exec=" + TRAutostart::quoteExec(QCoreApplication::applicationFilePath()).toStdString() +
                     " --hidden\n";
  EXPECT_NE(text.find(exec), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << text;
  EXPECT_TRUE(login->isChecked());
  // Without an argument the command answers the current state; with 0 or 1 it changes the state
  // and answers the new one.
  EXPECT_EQ(app->commands().run(nullptr, QJsonArray{"startAtLogin"}), TRCmdResult(QJsonValue(1)));

  // The page switches it off; the menu follows.
  EXPECT_EQ(app->commands().run(nullptr, QJsonArray{"startAtLogin", 0}), TRCmdResult(QJsonValue(0)));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(login->isChecked());
  EXPECT_EQ(app->commands().run(nullptr, QJsonArray{"startAtLogin", 1}), TRCmdResult(QJsonValue(1)));
  EXPECT_TRUE(login->isChecked());
}

TEST_F(DesktopDelegate, HiddenStartWithoutATrayMinimisesTheWindowAndNoticesErrors) {
  NotificationServer notices;
  ASSERT_TRUE(notices.ready());
  launch(true);
  // No tray here: the window is the way back, kept out of the way.
  EXPECT_FALSE(delegate->trayIcon());
  ASSERT_TRUE(app->mainWindow().window());
  EXPECT_TRUE(app->mainWindow().window()->isMinimized());
  EXPECT_FALSE(TRAppDelegate::windowShown());

  // The server dies while no window is shown: the desktop is told, with
  // the error.
  kill(srv()->serverPid(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return srv()->state() == TServer::Error; }));
  ASSERT_TRUE(waitUntil([&] { return !notices.shown().empty(); }));
  ASSERT_EQ(notices.shown().size(), 1u);
  EXPECT_EQ(notices.shown()[0].app, "Trovia");
  EXPECT_EQ(notices.shown()[0].summary, "Trovia Server Error");
  EXPECT_EQ(notices.shown()[0].body, srv()->error().toStdString());
  // Without this check, two empty strings would satisfy the comparison above.
  EXPECT_FALSE(notices.shown()[0].body.empty());

  // A clean stop, and an error seen in a window, are not announced.
  srv()->start();
  ASSERT_TRUE(waitUntil([&] { return app->status().running(); }));
  srv()->stop();
  ASSERT_TRUE(waitUntil([&] { return app->status().stopped(); }));
  srv()->start();
  ASSERT_TRUE(waitUntil([&] { return app->status().running(); }));
  app->mainWindow().window()->showNormal();
  ASSERT_TRUE(TRAppDelegate::windowShown());
  kill(srv()->serverPid(), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return srv()->state() == TServer::Error; }));
  // A notice that must not come cannot be waited for, so the loop runs a while to let a wrong one
  // arrive. The count is still 1 from the first kill, which covers both the clean stop and this
  // second error.
  pump(500);
  EXPECT_EQ(notices.shown().size(), 1u);
}

// Lightness runs from 0 (black) to 255 (white), so 128 splits the range in the middle.
bool isDark(const QPalette &p) { return p.color(QPalette::Window).lightness() < 128; }

// A stated preference beats the palette: Dark wins over a white window and Light over the dark
// palette. Only without a preference does the palette decide.
TEST(Appearance, PortalPreferenceWithoutAPortal) {
  EXPECT_EQ(TRPortalColourScheme(), TRColourScheme::NoPreference);
  QPalette light;
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::WindowText, Qt::black);
  EXPECT_FALSE(TRPrefersDark(TRColourScheme::NoPreference, light));
  EXPECT_TRUE(TRPrefersDark(TRColourScheme::NoPreference, TRDarkPalette()));
  EXPECT_TRUE(TRPrefersDark(TRColourScheme::Dark, light));
  EXPECT_FALSE(TRPrefersDark(TRColourScheme::Light, TRDarkPalette()));
}

TEST(Appearance, FollowsThePortalInWidgetsAndPages) {
  // The start has to be light, or the dark palette found later would prove nothing about the
  // portal.
  ASSERT_FALSE(isDark(QApplication::palette()));
  AppearancePortal portal(1);
  ASSERT_TRUE(portal.ready());
  EXPECT_EQ(TRPortalColourScheme(), TRColourScheme::Dark);

  TRAppearanceWatch watch;
  // Checked without running the event loop: the watch takes the portal's value while it is
  // constructed and does not wait for a change signal.
  EXPECT_TRUE(watch.dark());
  EXPECT_TRUE(isDark(QApplication::palette()));

  // The status page shows its dark colours.
  QWebEngineView view;
  view.resize(400, 300);
  view.load(QUrl(TRCfg::forRunningBundle()->guiURL().toString() + QStringLiteral("index.html")));
  bool loaded = false;
  // Connecting after load() is in time because the page loads asynchronously. A failed load leaves
  // the flag false, so the wait below runs out.
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
  ASSERT_TRUE(waitUntil([&] { return loaded; }));
  QVariant result;
  bool done = false;
  // The script's answer arrives later through the callback; the separate flag tells an answer that
  // is empty from one still to come.
  view.page()->runJavaScript(
      "[matchMedia('(prefers-color-scheme: dark)').matches, getComputedStyle(document.body).color]",
      [&](const QVariant &v) {
        result = v;
        done = true;
      });
  ASSERT_TRUE(waitUntil([&] { return done; }));
  QVariantList answer = result.toList();
  ASSERT_EQ(answer.size(), 2);
  EXPECT_TRUE(answer[0].toBool());
  // The media query alone would not show that the page's own styles react to it; the computed text
  // colour does.
  EXPECT_EQ(answer[1].toString(), "rgb(230, 233, 239)");

  // A change on the desktop reaches the widgets at once.
  portal.set(2);
  // The signal crosses the bus, so the change needs a wait. The palette is then read without
  // another one: it must already have changed when dark() does.
  EXPECT_TRUE(waitUntil([&] { return !watch.dark(); }));
  EXPECT_FALSE(isDark(QApplication::palette()));
  portal.set(1);
  EXPECT_TRUE(waitUntil([&] { return watch.dark(); }));
  EXPECT_TRUE(isDark(QApplication::palette()));
}

}  // namespace
}  // namespace trovia::test
