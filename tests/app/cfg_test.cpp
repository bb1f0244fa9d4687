// Configuration, process lookup and watching.
#include <gtest/gtest.h>

#include <QProcess>
#include <QThread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/TRCfg.h"
#include "core/TRProc.h"
#include "app_support.h"
#include "support/temp_dir.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, since an ofstream makes none. A file that already exists is
// emptied.
void touch(const fs::path &p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "";
}

QString q(const fs::path &p) { return QString::fromStdString(p.string()); }

// The paths are built from one another in declaration order, so dir and bundle must stay above the
// members that use them. They are only names: each test creates the pieces it wants found.
struct Layout {
  TempDir dir;
  fs::path bundle = dir.path() / "Trovia";
  fs::path res = bundle / "Contents/Resources";
  fs::path exe = bundle / "Contents/Executables/TroviaServer";
  fs::path data = dir.path() / "data";
  TRCfg make() const { return TRCfg(q(bundle), q(data)); }
};

// Both resources exist beside and inside the bundle, so the results tell which copy was taken: the
// folder that holds the bundle is searched before Contents/Resources.
TEST(Cfg, ResourcesBesideTheBundleWin) {
  Layout l;
  touch(l.res / "gui/index.html");
  touch(l.dir.path() / "gui/index.html");
  touch(l.res / "app/run.js");
  touch(l.dir.path() / "app/run.js");
  touch(l.exe);
  fs::create_directories(l.bundle / "Contents");
  std::ofstream(l.bundle / "Contents/Info.ini") << "[Bundle]\nCFBundleDisplayName=Trovia Test\n";
  TRCfg cfg = l.make();
  EXPECT_EQ(cfg.searchPaths(), (QStringList{q(l.dir.path()), q(l.res)}));
  EXPECT_EQ(cfg.appTitle(), "Trovia Test");
  EXPECT_EQ(cfg.guiURL(), QUrl::fromLocalFile(q(l.dir.path() / "gui") + "/"));
  EXPECT_TRUE(cfg.guiURL().toString().endsWith("/gui/"));
  EXPECT_EQ(cfg.serverExecutable(), q(l.exe));
  // The option has to stand before the script, because the runtime hands whatever follows the
  // script's path to the script itself.
  EXPECT_EQ(cfg.serverArguments(), (QStringList{"-max-old-space-size=64", q(l.dir.path() / "app/run.js")}));
  EXPECT_EQ(cfg.appDataPath(), q(l.data / "Trovia"));
  EXPECT_EQ(cfg.webStorePath(), q(l.data / "Trovia/WebStore"));
  EXPECT_TRUE(fs::is_directory(l.data / "Trovia/WebStore"));
}

TEST(Cfg, ResourcesInsideTheBundle) {
  Layout l;
  fs::create_directories(l.res / "gui");
  touch(l.res / "app/run.js");
  touch(l.exe);
  TRCfg cfg = l.make();
  EXPECT_EQ(cfg.guiURL().toLocalFile(), q(l.res / "gui") + "/");
  EXPECT_EQ(cfg.serverArguments().value(1), q(l.res / "app/run.js"));
  EXPECT_TRUE(cfg.appTitle().isNull()) << "no information file";
}

// The executable and the script count as a pair: if either is missing, the executable is reported
// as null. Each block has its own Layout, so no file carries over.
TEST(Cfg, MissingPiecesLeaveFieldsAbsent) {
  {
    Layout l;  // script but no executable
    touch(l.res / "app/run.js");
    TRCfg cfg = l.make();
    EXPECT_TRUE(cfg.serverExecutable().isNull());
    EXPECT_TRUE(cfg.serverArguments().isEmpty());
    EXPECT_TRUE(cfg.guiURL().isEmpty());
  }
  {
    Layout l;  // executable but no script
    touch(l.exe);
    EXPECT_TRUE(l.make().serverExecutable().isNull());
  }
  {
    Layout l;  // a "gui" that is a file still counts
    touch(l.res / "gui");
    EXPECT_FALSE(l.make().guiURL().isEmpty());
  }
}

TEST(Cfg, DataFolderOccupiedByAFile) {
  Layout l;
  // The log is shared by the tests of this program, and the exact count below needs it empty.
  logLines().clear();
  // A plain file where the folder should be keeps WebStore from being made below it. The data path
  // is still reported; the web store path becomes null.
  touch(l.data / "Trovia");
  TRCfg cfg = l.make();
  EXPECT_EQ(cfg.appDataPath(), q(l.data / "Trovia"));
  EXPECT_TRUE(cfg.webStorePath().isNull());
  ASSERT_EQ(logLines().size(), 1);
  EXPECT_TRUE(logLines()[0].startsWith("Error creating folder: " + q(l.data / "Trovia/WebStore") + " ("));
}

TEST(Cfg, NoDataFolderIsLogged) {
  Layout l;
  logLines().clear();
  // The null data folder costs both paths but gives a single log line: the web store adds none of
  // its own.
  TRCfg cfg(q(l.bundle), QString());
  EXPECT_TRUE(cfg.appDataPath().isNull());
  EXPECT_TRUE(cfg.webStorePath().isNull());
  ASSERT_EQ(logLines().size(), 1);
  EXPECT_TRUE(logLines()[0].startsWith("Error requesting NSApplicationSupportDirectory: "));
}

// A copy of sleep under another file name.
struct NamedSleeper {
  // Declared before process and so destroyed after it: the folder with the executable goes once
  // the process has ended.
  TempDir dir;
  QProcess process;
  explicit NamedSleeper(const std::string &name, const char *seconds = "30") {
    fs::path exe = dir.path() / name;
    fs::copy_file("/bin/sleep", exe);
    process.start(q(exe), {seconds});
    process.waitForStarted();
  }
  ~NamedSleeper() {
    process.kill();
    process.waitForFinished();
  }
};

// The name has 41 characters, more than the 15 the Linux kernel keeps as a process's short name. A
// lookup by that short name would see trovia-test-a-r and could not tell this name from the one a
// letter shorter below.
TEST(FindPid, ByExecutableFileNameInListingOrder) {
  EXPECT_EQ(TRFindPid("no-such-trovia-process"), 0);
  NamedSleeper first("trovia-test-a-rather-long-executable-name");
  NamedSleeper second("trovia-test-a-rather-long-executable-name");
  // Process ids can wrap round, so the second sleeper may have the lower one; the smaller id is
  // the right expectation either way.
  EXPECT_EQ(TRFindPid("trovia-test-a-rather-long-executable-name"),
            std::min(first.process.processId(), second.process.processId()));
  EXPECT_EQ(TRFindPid("trovia-test-a-rather-long-executable-nam"), 0) << "exact names only";
  EXPECT_EQ(TRFindPid("TROVIA-TEST-A-RATHER-LONG-EXECUTABLE-NAME"), 0);
}

TEST(WatchPid, HandlerRunsOnceOnTheMainThreadAtExit) {
  logLines().clear();
  NamedSleeper sleeper("trovia-test-watched");
  int calls = 0;
  Qt::HANDLE thread = nullptr;
  TRWatchHandle watch = TRWatchPid(static_cast<pid_t>(sleeper.process.processId()), [&] {
    ++calls;
    thread = QThread::currentThreadId();
  });
  pump(200);
  EXPECT_EQ(calls, 0);
  kill(static_cast<pid_t>(sleeper.process.processId()), SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
  pump(200);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(thread, QThread::currentThreadId());
  // With pidfds refused (the switch TROVIA_NO_PIDFD), the process is polled.
  EXPECT_EQ(logLines().filter("by polling").size(), TRPidfdRefused() ? 1 : 0);
}

TEST(WatchPid, CancelledWatchesStayQuiet) {
  TRWatchHandle none;
  TRWatchCancel(none);  // a null handle is fine
  // Ends after 0.2 seconds, well within the 600 ms pumped below, so a watch still active would
  // have reported it.
  NamedSleeper sleeper("trovia-test-cancelled", "0.2");
  int calls = 0;
  pid_t pid = static_cast<pid_t>(sleeper.process.processId());
  TRWatchHandle watch = TRWatchPid(pid, [&] { ++calls; });
  TRWatchCancel(watch);
  EXPECT_EQ(watch, nullptr);
  pump(600);
  EXPECT_EQ(calls, 0);
  // A process that is already gone is reported from the event loop.
  ASSERT_TRUE(waitUntil([&] { return sleeper.process.state() == QProcess::NotRunning; }));
  // The child has been reaped by now. Even so the handler must not run inside TRWatchPid: calls is
  // still 0 on return and becomes 1 once the event loop runs.
  TRWatchHandle gone = TRWatchPid(pid, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(waitUntil([&] { return calls == 1; }));
}

}  // namespace

namespace {

TEST(Cfg, ForTheRunningBundle) {
  std::unique_ptr<TRCfg> cfg = TRCfg::forRunningBundle();
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->bundlePath(), TRCfg::runningBundlePath());
}

}  // namespace
