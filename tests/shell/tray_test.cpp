// The real application on a desktop with a tray: a status-notifier watcher
// and host on the test's session bus, the application under the display.
// Its item and menu are read over the bus, menu items are clicked through
// the menu protocol, and every way out ends the application cleanly with
// the server handled as the quit rules say.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/TRProc.h"
#include "core/TServer.h"
#include "desktop_bus.h"
#include "support/child_process.h"
#include "support/wait.h"
#include "shell_support.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

// The icon's colour left of its glyph, one per state (see the state icons).
constexpr uint32_t kGrey = 0xff808080, kGreen = 0xff30a050, kRed = 0xffc83030;

std::string describe(int status) {
  if (status == -1) return "did not end";
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class TrayRun : public ::testing::Test {
 public:
  pid_t appPid() const { return app->pid(); }
  bool clickTray(std::string_view label) { return tray.click(label); }
  // The application's visible windows titled by `pattern`, on the display.
  std::vector<std::string> windows(const std::string &pattern = ".") {
    RunResult r =
        RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid()), "--name", pattern});
    std::vector<std::string> ids;
    std::istringstream lines(r.output);
    for (std::string id; std::getline(lines, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
  // Presses keys in the application's window titled by `pattern`.
  void press(const std::string &keys, const std::string &pattern = ".") {
    std::vector<std::string> found = windows(pattern);
    ASSERT_FALSE(found.empty()) << "no window " << pattern;
    pressIn(found.back(), keys);
  }
  // Presses keys in the window `id`.
  void pressIn(const std::string &id, const std::string &keys) {
    RunCommand({"xdotool", "windowfocus", "--sync", id});
    RunCommand({"xdotool", "key", "--clearmodifiers", keys});
  }

 protected:
  void SetUp() override {
    ASSERT_TRUE(tray.ready()) << "the watcher could not take its name";
    ASSERT_TRUE(notices.ready());
  }
  void TearDown() override {
    app.reset();
    for (pid_t pid : kept) kill(pid, SIGTERM);
    for (pid_t pid : kept) pollUntil([pid] { return !processAlive(pid); });
  }

  // Starts the application under the display (the test itself draws off
  // screen) with its output in a log file.
  void start(const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv{"sh", "-c", "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1", "sh", log(), kApp};
    argv.insert(argv.end(), args.begin(), args.end());
    app = std::make_unique<ChildProcess>(argv, std::vector<std::pair<std::string, std::string>>{{"QT_QPA_PLATFORM", "xcb"}});
  }
  std::string log() const { return home.path() + "/app.log"; }
  std::string logText() const { return "--- application log\n" + ReadFile(log()); }

  // The state line of the tray menu, read now.
  std::string stateLine() {
    std::optional<TrayMenuEntry> menu = tray.menu();
    return menu && !menu->children.empty() ? menu->children[0].label : "";
  }
  bool waitState(const std::string &line, int timeoutMs = kEventLimitMs) {
    return pollUntil([&] { return stateLine() == line; }, timeoutMs);
  }
  // Started, in the tray, its own server running.
  pid_t waitRunning(size_t registration = 1) {
    if (!tray.waitForItem(registration)) return 0;
    if (!waitState("Trovia Server Running")) return 0;
    return TRFindPid("TroviaServer");
  }
  void writeSettings(const std::string &text) {
    fs::create_directories(home.path() + "/config/Trovia");
    std::ofstream(home.path() + "/config/Trovia/Trovia.ini") << text;
  }
  const std::string kApp = std::string(TROVIA_BUNDLE_DIR) + "/Contents/Executables/Trovia";
  PrivateHome home;
  TrayWatcher tray;
  NotificationServer notices;
  std::unique_ptr<ChildProcess> app;
  std::vector<pid_t> kept;
};

TEST_F(TrayRun, ItemAndMenuFollowTheServer) {
  start();
  pid_t server = waitRunning();
  ASSERT_GT(server, 0) << logText();

  std::optional<TrayItem> item = tray.item();
  ASSERT_TRUE(item);
  EXPECT_EQ(item->status, "Active");
  EXPECT_EQ(item->toolTip, "Trovia Server Running");
  EXPECT_EQ(item->iconColour(0.15, 0.5), kGreen);
  std::optional<TrayMenuEntry> menu = tray.menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->labels(), (std::vector<std::string>{"Trovia Server Running", "Stop Server", "Restart Server",
                                                      "Open Server Log", "Open in Browser", "-", "Show Trovia", "Preferences\u2026",
                                                      "About Trovia", "Start at Login", "-", "Quit Trovia"}));
  EXPECT_FALSE(menu->children[0].enabled);
  EXPECT_TRUE(menu->find("Stop Server")->enabled);

  // Stop and start from the tray: the menu and the icon follow.
  ASSERT_TRUE(tray.click("Stop Server"));
  ASSERT_TRUE(waitState("Trovia Server Stopped")) << stateLine();
  EXPECT_TRUE(pollUntil([&] { return !processAlive(server); }));
  menu = tray.menu();
  EXPECT_TRUE(menu->find("Start Server") && !menu->find("Stop Server"));
  EXPECT_TRUE(menu->find("Restart Server")->enabled);
  EXPECT_TRUE(pollUntil([&] { return tray.item()->iconColour(0.15, 0.5) == kGrey; }));
  EXPECT_EQ(tray.item()->toolTip, "Trovia Server Stopped");
  // No one is told about a clean stop.
  EXPECT_TRUE(notices.shown().empty());

  ASSERT_TRUE(tray.click("Start Server"));
  ASSERT_TRUE(waitState("Trovia Server Running")) << stateLine() << logText();
  EXPECT_TRUE(pollUntil([&] { return tray.item()->iconColour(0.15, 0.5) == kGreen; }));

  // Start at login, switched on and off from the tray.
  std::string entry = home.path() + "/config/autostart/com.trovia.Trovia.desktop";
  EXPECT_FALSE(tray.menu()->find("Start at Login")->checked);
  ASSERT_TRUE(tray.click("Start at Login"));
  ASSERT_TRUE(pollUntil([&] { return fs::exists(entry); }));
  EXPECT_NE(ReadFile(entry).find("Exec=" + kApp + " --hidden\n"), std::string::npos) << ReadFile(entry);
  EXPECT_TRUE(pollUntil([&] { return tray.menu()->find("Start at Login")->checked; }));
  ASSERT_TRUE(tray.click("Start at Login"));
  EXPECT_TRUE(pollUntil([&] { return !fs::exists(entry); }));

  int status = app->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << logText();
}

TEST_F(TrayRun, HiddenStartGoesToTheTrayAndNoticesServerErrors) {
  start({"--hidden"});
  pid_t server = waitRunning();
  ASSERT_GT(server, 0) << logText();
  // Only the tray item: no window on the display.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(windows().empty());

  // The server dies while no window is shown: the desktop shows the error.
  kill(server, SIGKILL);
  ASSERT_TRUE(waitState("Trovia Server Error")) << stateLine();
  EXPECT_TRUE(pollUntil([&] { return tray.item()->iconColour(0.15, 0.5) == kRed; }));
  ASSERT_TRUE(pollUntil([&] { return !notices.shown().empty(); })) << logText();
  EXPECT_EQ(notices.shown()[0].summary, "Trovia Server Error");
  EXPECT_NE(notices.shown()[0].body.find("Unexpected termination"), std::string::npos) << notices.shown()[0].body;

  // From the tray the window opens; the server is started again.
  ASSERT_TRUE(tray.click("Show Trovia"));
  EXPECT_TRUE(pollUntil([&] { return !windows().empty(); })) << logText();
  ASSERT_TRUE(tray.click("Start Server"));
  ASSERT_TRUE(waitState("Trovia Server Running")) << logText();
  EXPECT_EQ(notices.shown().size(), 1u);

  int status = app->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << logText();
}

// Every way out: a clean end (status 0), and the own server stopped or kept
// as the quit rules and the stored choice say.
struct WayOut {
  const char *name;
  const char *settings;
  bool powerOff;
  std::function<void(TrayRun &)> act;
  bool serverKept;
};

class WaysOut : public TrayRun {
 public:
  void run(const WayOut &way);
};

void WaysOut::run(const WayOut &way) {
  SCOPED_TRACE(way.name);
  writeSettings(way.settings);
  std::unique_ptr<LogindBus> system;
  if (way.powerOff) system = std::make_unique<LogindBus>();
  size_t registration = tray.registrations() + 1;
  start();
  pid_t server = waitRunning(registration);
  ASSERT_GT(server, 0) << logText();
  if (way.powerOff) {
    ASSERT_TRUE(system->announcePowerOff());
    ASSERT_TRUE(pollUntil([&] { return ReadFile(log()).find(kPoweringOff) != std::string::npos; })) << logText();
  }
  way.act(*this);
  int status = app->wait(kEventLimitMs);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << logText();
  if (way.serverKept) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(processAlive(server));
    kept.push_back(server);
  } else {
    EXPECT_TRUE(pollUntil([&] { return !processAlive(server); }));
  }
  app.reset();
  for (pid_t pid : kept) kill(pid, SIGTERM);
  for (pid_t pid : kept) pollUntil([pid] { return !processAlive(pid); });
  kept.clear();
}

const char *kStopRemembered = "[General]\nQuitQuiet=true\nQuitMode=0\n";
const char *kKeepRemembered = "[General]\nQuitQuiet=true\nQuitMode=1\n";

TEST_F(WaysOut, SignalsAndPowerOff) {
  WayOut ways[] = {
      {"SIGTERM", "", false, [](TrayRun &t) { kill(t.appPid(), SIGTERM); }, false},
      {"SIGINT, keep remembered", kKeepRemembered, false, [](TrayRun &t) { kill(t.appPid(), SIGINT); }, true},
      {"power-off, then SIGTERM", kKeepRemembered, true, [](TrayRun &t) { kill(t.appPid(), SIGTERM); }, false},
  };
  for (const WayOut &way : ways) run(way);
}

TEST_F(WaysOut, QuitFromTheMenus) {
  WayOut ways[] = {
      {"tray Quit, stop remembered", kStopRemembered, false,
       [](TrayRun &t) { ASSERT_TRUE(t.clickTray("Quit Trovia")); }, false},
      // The question's default answer keeps the server running.
      {"tray Quit, question answered with Return", "", false,
       [](TrayRun &t) {
         // The question is a new window carrying the application's name
         // alone (the main window may carry it too while its page loads).
         std::vector<std::string> before = t.windows();
         ASSERT_TRUE(t.clickTray("Quit Trovia"));
         std::string question;
         ASSERT_TRUE(pollUntil([&] {
           for (const std::string &id : t.windows("^Trovia$"))
             if (std::find(before.begin(), before.end(), id) == before.end()) question = id;
           return !question.empty();
         })) << "no question";
         // A key the question missed (pressed before it could take it) is
         // pressed again: the wait is a retry interval.
         auto shown = [&] {
           std::vector<std::string> now = t.windows("^Trovia$");
           return std::find(now.begin(), now.end(), question) != now.end();
         };
         for (int attempt = 0; attempt < 30 && shown(); ++attempt) {
           t.pressIn(question, "Return");
           if (pollUntil([&] { return !shown(); }, 2000)) break;
         }
       },
       true},
      {"menu bar Quit shortcut, stop remembered", kStopRemembered, false, [](TrayRun &t) { t.press("ctrl+q"); }, false},
  };
  for (const WayOut &way : ways) run(way);
}

}  // namespace
}  // namespace trovia::test
