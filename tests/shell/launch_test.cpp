// Launches of whole bundles: the resource checks (the delegate run in a
// process of its own from a bundle that lacks a piece), and the real
// application under the display with a second launch, a power-off
// announcement and the end by signal.
#include <QSettings>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>
#include <filesystem>
#include <fstream>

#include "app/TRApp.h"
#include "app/TRAppDelegate.h"
#include "web/TRMainWindow.h"
#include "core/TRProc.h"
#include "core/TServer.h"
#include "app/app_support.h"
#include "support/child_process.h"
#include "shell_support.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

// Runs inside a bundle made by the test below: launches the delegate,
// answers the dialogs and reports what happened on standard output.
TEST(LaunchProbe, Run) {
  if (!getenv("TROVIA_LAUNCH_PROBE")) GTEST_SKIP() << "run by the launch tests";
  PrivateHome home;
  DialogDriver driver(QString::fromLocal8Bit(getenv("TROVIA_LAUNCH_PROBE")));
  TRApp app;
  TRAppDelegate delegate(app);
  delegate.applicationDidFinishLaunching();
  pump(200);
  for (const ShownDialog &d : driver.seen())
    printf("DIALOG %s|%s|%s\n", qPrintable(d.text), qPrintable(d.informative), qPrintable(d.buttons.join(',')));
  bool server = delegate.launched() && waitUntil([&] { return app.server().running(); });
  printf("LAUNCHED %d WINDOW %d SERVER %d STATE %s\n", delegate.launched(), app.mainWindow().window() != nullptr,
         server, qPrintable(app.status().stateText()));
  fflush(stdout);
  if (delegate.launched()) app.server().stopFast();
  delegate.finishTermination();
}

struct Probe {
  const char *without;
  const char *button;
  const char *expected;
};

class LaunchTest : public ::testing::Test {
 protected:
  // Bundles are made next to the test's own, so that hard links work.
  std::string bundleDir(const char *name) {
    fs::path dir = fs::path(testBundlePath().toStdString()).parent_path() / "probes" / name / "Trovia";
    fs::remove_all(dir.parent_path());
    return dir.string();
  }
};

TEST_F(LaunchTest, ResourceChecks) {
  Probe probes[] = {
      {"", "", "DIALOG-NONE LAUNCHED 1 WINDOW 1 SERVER 1 STATE Trovia Server Running"},
      {"Contents/Resources/gui", "Quit",
       "DIALOG Required resource not found|User interface folder not found. Please reinstall application.|Quit\n"
       "LAUNCHED 0 WINDOW 0 SERVER 0"},
      {"Contents/Executables/TroviaServer", "Quit",
       "DIALOG Required resource not found|Server application not found. Please reinstall application.|Quit\n"
       "LAUNCHED 0 WINDOW 0 SERVER 0"},
      {"Contents/Resources/app", "Quit",
       "DIALOG Required resource not found|Server application not found. Please reinstall application.|Quit\n"
       "LAUNCHED 0 WINDOW 0 SERVER 0"},
      {"Contents/Resources/gui/msg", "Continue", "DIALOG Localization messages not found|"},
  };
  int n = 0;
  for (const Probe &p : probes) {
    std::string bundle = bundleDir(("p" + std::to_string(n++)).c_str());
    makeBundle(bundle, fs::read_symlink("/proc/self/exe").string(),
               *p.without ? QStringList{QString::fromLatin1(p.without)} : QStringList{});
    RunResult r = RunCommand({bundle + "/Contents/Executables/shell_tests", "--gtest_filter=LaunchProbe.Run"},
                             {{"TROVIA_LAUNCH_PROBE", *p.button ? p.button : "OK"}});
    std::string expected = p.expected;
    if (expected.rfind("DIALOG-NONE ", 0) == 0) {
      EXPECT_EQ(r.output.find("DIALOG "), std::string::npos) << r.output;
      expected = expected.substr(12);
    }
    EXPECT_NE(r.output.find(expected), std::string::npos) << p.without << "\n" << r.output;
    if (std::string(p.without) == "Contents/Resources/gui/msg") {
      EXPECT_NE(r.output.find("/gui/msg|Continue"), std::string::npos) << r.output;
      // Untranslated, the launch goes on.
      EXPECT_NE(r.output.find("LAUNCHED 1 WINDOW 1 SERVER 1 STATE Trovia Server Running"), std::string::npos)
          << r.output;
    }
    fs::remove_all(fs::path(bundle).parent_path());
  }
}

// The real application, as a person starts it.
class AppRun : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> start(const std::vector<std::pair<std::string, std::string>> &env = {}) {
    // Its output goes to a file: nobody reads a pipe while it runs.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", kApp, home.path() + "/app.log"}, env);
  }
  pid_t waitForServer() {
    pid_t pid = 0;
    waitUntil([&] {
      pid = TRFindPid("TroviaServer");
      return pid > 0 && fs::exists(TServer::pidFilePath(pid).toStdString());
    });
    return pid;
  }
  // What a failed wait for the server shows: the application's output, the
  // server's own log where it has one, and the processes of the test.
  // The server's log in the test's home, or nothing.
  std::string serverLog() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "TroviaServer.log") return ReadFile(it->path().string());
    }
    return std::string();
  }
  std::string diagnosis() {
    std::string out = "application:\n" + ReadFile(home.path() + "/app.log") + "\nserver log:\n" + serverLog();
    std::error_code ec;
    out += "\nprocesses (id, state, command line):\n";
    for (const auto &entry : fs::directory_iterator("/proc", ec)) {
      std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = ReadFile("/proc/" + pid + "/stat");
      std::string cmdline = ReadFile("/proc/" + pid + "/cmdline");
      std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
      size_t close = stat.rfind(')');
      out += pid + " " + (close != std::string::npos && close + 2 < stat.size() ? stat.substr(close + 2, 1) : "?") +
             " " + cmdline + "\n";
    }
    return out;
  }
  void writeSettings(const std::string &text) {
    fs::create_directories(home.path() + "/config/Trovia");
    std::ofstream(home.path() + "/config/Trovia/Trovia.ini") << text;
  }

  const std::string kApp = std::string(TROVIA_BUNDLE_DIR) + "/Contents/Executables/Trovia";
  PrivateHome home;
  LogindBus system;
};

TEST_F(AppRun, SecondLaunchHandsOverAndPowerOffStopsTheServer) {
  auto app = start();
  pid_t server = waitForServer();
  ASSERT_GT(server, 0) << diagnosis();

  // A second copy asks the first to come forward and ends.
  RunResult second = RunCommand({kApp});
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.output;
  EXPECT_EQ(TRFindPid("TroviaServer"), server);
  EXPECT_TRUE(processAlive(app->pid()));

  // After the power-off announcement the end stops the own server even
  // though the stored choice says to keep it.
  writeSettings("[General]\nQuitQuiet=true\nQuitMode=1\n");
  ASSERT_TRUE(system.announcePowerOff());
  ASSERT_TRUE(waitUntil([&] { return ReadFile(home.path() + "/app.log").find(kPoweringOff) != std::string::npos; }))
      << ReadFile(home.path() + "/app.log");
  int status = app->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_TRUE(waitUntil([&] { return !processAlive(server); }));
}

TEST_F(AppRun, SecondLaunchWhileTheFirstIsStillStarting) {
  auto app = start();
  // As soon as the first copy holds its name, before its server runs.
  ASSERT_TRUE(waitUntil([] {
    return RunCommand({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "com.trovia.desktop"})
               .output.find("true") != std::string::npos;
  }));
  RunResult second = RunCommand({kApp});
  EXPECT_TRUE(WIFEXITED(second.status) && WEXITSTATUS(second.status) == 0) << second.output;
  pid_t server = waitForServer();
  ASSERT_GT(server, 0) << diagnosis();
  pump(1000);
  // One application, one server.
  EXPECT_TRUE(processAlive(app->pid()));
  int servers = 0;
  for (const auto &e : fs::directory_iterator("/var/tmp/Trovia")) servers += e.path().filename().string().rfind("TroviaServer.", 0) == 0;
  EXPECT_EQ(servers, 1);
  app->stop(SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(server); }));
}

TEST_F(AppRun, KeptServerIsAdoptedAtTheNextLaunch) {
  writeSettings("[General]\nQuitQuiet=true\nQuitMode=1\n");
  auto app = start();
  pid_t server = waitForServer();
  ASSERT_GT(server, 0) << diagnosis();
  app->stop(SIGTERM);
  pump(500);
  std::string pidFile = ReadFile(TServer::pidFilePath(server).toStdString());
  std::string logFile = pidFile.substr(pidFile.find("logFile=") + 8);
  logFile = logFile.substr(0, logFile.find('\n'));
  ASSERT_TRUE(processAlive(server)) << ReadFile(home.path() + "/app.log") << "\n--- server log\n" << ReadFile(logFile);

  auto again = start();
  std::string adopted = kAdopted + std::to_string(server);
  ASSERT_TRUE(waitUntil([&] { return ReadFile(home.path() + "/app.log").find(adopted) != std::string::npos; }))
      << ReadFile(home.path() + "/app.log");
  EXPECT_EQ(TRFindPid("TroviaServer"), server);
  EXPECT_TRUE(processAlive(again->pid()));
  again->stop(SIGTERM);
  // Not its own server: left running.
  EXPECT_TRUE(processAlive(server));
  kill(server, SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(server); }));
}

// A silent bus socket: connections wait in the kernel's queue and are never
// accepted, or (`accepting`) are accepted and then never answered, as a
// hung bus daemon does.
class SilentBus {
 public:
  SilentBus(const std::string &path, bool accepting) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, std::min(path.size(), sizeof addr.sun_path - 1));
    bound_ = bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(listener_, 64) == 0;
    if (bound_ && accepting) {
      acceptor_ = std::thread([this] {
        for (;;) {
          int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;  // the listener was shut down
          std::lock_guard<std::mutex> lock(mutex_);
          accepted_.push_back(fd);
        }
      });
    }
  }
  ~SilentBus() {
    shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
    for (int fd : accepted_) close(fd);
    unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  int listener_ = -1;
  bool bound_ = false;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> accepted_;
};

// A bus that never answers holds nothing, whether it never takes the
// connection or takes it and then stays silent: each bus costs the
// application one time limit, the log names it, Qt's own bus users (its
// accessibility bridge above all, which has no time limit) are kept off a
// silent session bus, and the window shows and the server is started. The
// server, kept off that bus too, cannot announce itself and says so.
TEST_F(AppRun, BusesThatNeverAnswerHoldNothing) {
  for (bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "accepted, never answered" : "never accepted");
    SilentBus bus(home.path() + (accepting ? "/silent-bus-accepting" : "/silent-bus"), accepting);
    ASSERT_TRUE(bus.bound());
    fs::remove(home.path() + "/app.log");
    // On X11, where Qt's accessibility bridge would connect to the bus.
    auto app = start({{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                      {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
                      {"QT_QPA_PLATFORM", "xcb"}});
    // The window within the two bus limits and the launch's own work.
    EXPECT_TRUE(waitUntil([&] {
      return !RunCommand({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app->pid())}).output.empty();
    }, 10000)) << ReadFile(home.path() + "/app.log");
    // The server is started after the main window is made, in the same step.
    EXPECT_TRUE(waitUntil([&] {
      std::string log = serverLog();
      size_t ended = log.find("Cannot post com.trovia.ready: No session bus");
      return ended != std::string::npos && log.find("Stopped", ended) != std::string::npos;
    })) << diagnosis();
    EXPECT_TRUE(waitUntil([&] {
      std::string log = ReadFile(home.path() + "/app.log");
      return log.find("No session bus") != std::string::npos && log.find("No system bus") != std::string::npos;
    }, 20000)) << ReadFile(home.path() + "/app.log");
    EXPECT_NE(ReadFile(home.path() + "/app.log").find("the session bus is left alone for this run"), std::string::npos);
    EXPECT_TRUE(processAlive(app->pid()));
    int status = app->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    fs::remove_all(home.path() + "/data/Trovia/Server");
  }
}

}  // namespace
}  // namespace trovia::test
