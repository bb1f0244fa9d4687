// The server controller with real child processes: small test servers named
// TroviaServer in temporary bundles, the readiness notification on the
// session bus the test run started.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "core/TRCfg.h"
#include "core/TROriginPolicy.h"
#include "core/TRProc.h"
#include "core/TRServerProcess.h"
#include "core/TServer.h"
#include "core/TServerPidFile.h"
#include "app_support.h"
#include "support/temp_dir.h"
#include "trovia/notify.h"

using namespace trovia::test;

namespace {

const char *kReady =
    "gdbus emit --session --object-path /com/trovia/DistributedNotifications "
    "--signal com.trovia.DistributedNotifications.Notification '\"com.trovia.ready\"' '@a{sv} {}'\n";

// Writes the pid file from the text file "pidfile" beside the script, with
// `onTerm` as the answer to SIGTERM, set before the server announces itself
// (a stop may follow the announcement at once).
std::string pidFileFromBundle(const std::string &onTerm = "rm -f \"$PIDFILE\"; exit 0") {
  // A fresh file: one left by an earlier process of the same id keeps its owner.
  return "[ -d /var/tmp/Trovia ] || mkdir -m 1777 /var/tmp/Trovia\nPIDFILE=/var/tmp/Trovia/TroviaServer.$$\nrm -f \"$PIDFILE\"\n"
         "trap '" + onTerm + "' TERM\ncat \"$(dirname \"$0\")/pidfile\" > \"$PIDFILE\"\n";
}
const char *kWaitForTerm = "while :; do sleep 0.05; done\n";
const char *kGoodPidFile = "httpPort=8123\nlogFile=/tmp/trovia-test.log\nuserName=tester\n";

class Bundle {
 public:
  Bundle() : bundle_(dir_.path() / "Trovia") {
    std::filesystem::create_directories(bundle_ / "Contents/Executables");
    std::filesystem::create_directories(bundle_ / "Contents/Resources/app");
    std::filesystem::create_directories(bundle_ / "Contents/Resources/gui");
    std::ofstream(bundle_ / "Contents/Resources/app/run.js") << "";
  }
  std::string executable() const { return (bundle_ / "Contents/Executables/TroviaServer").string(); }
  std::string file(const std::string &name) const { return (bundle_ / "Contents/Executables" / name).string(); }
  void shellServer(const std::string &body, const std::string &pidFile = kGoodPidFile) {
    std::ofstream(file("pidfile"), std::ios::binary) << pidFile;
    std::ofstream(executable()) << "#!/bin/sh\n" << body;
    chmod(executable().c_str(), 0755);
  }
  // The JavaScript runtime under the name TroviaServer, running `script`.
  void nodeServer(const std::string &script) {
    std::error_code ec;
    std::filesystem::create_hard_link("/usr/bin/node", executable(), ec);
    if (ec) std::filesystem::copy_file("/usr/bin/node", executable(), ec);
    std::ofstream(bundle_ / "Contents/Resources/app/run.js") << script;
  }
  std::unique_ptr<TRCfg> cfg() const {
    return std::make_unique<TRCfg>(QString::fromStdString(bundle_.string()),
                                   QString::fromStdString((dir_.path() / "data").string()));
  }
  std::string script() const { return (bundle_ / "Contents/Resources/app/run.js").string(); }
  // Lets every account read and run what the bundle holds (its folders and
  // files are made readable to all; only the private top folder is not).
  void openToAll() const { chmod(dir_.path().c_str(), 0755); }

 private:
  TempDir dir_;
  std::filesystem::path bundle_;
};

// A node server that writes a good pid file (port 8124 unless PORT is set),
// announces itself when READY is set, and ends with status 0 on SIGTERM.
const char *kNodeServer = R"(
const fs = require('fs');
try { fs.mkdirSync('/var/tmp/Trovia'); fs.chmodSync('/var/tmp/Trovia', 0o1777); } catch (e) {}
const file = '/var/tmp/Trovia/TroviaServer.' + process.pid;
try { fs.unlinkSync(file); } catch (e) {}
// Whole or not at all, as the real server writes it: a reader never sees
// the file half written.
const temp = '/var/tmp/Trovia/.TroviaServer-new.' + process.pid;
fs.writeFileSync(temp, 'httpPort=' + (process.env.PORT || 8124) + '\nlogFile=/tmp/node.log\nuserName=' +
                 require('os').userInfo().username + '\n');
fs.renameSync(temp, file);
if (process.env.READY)
  require('child_process').execFileSync('gdbus', ['emit', '--session', '--object-path',
    '/com/trovia/DistributedNotifications', '--signal',
    'com.trovia.DistributedNotifications.Notification', '"com.trovia.ready"', '@a{sv} {}']);
process.on('SIGTERM', () => { try { fs.unlinkSync(file); } catch (e) {} process.exit(0); });
setInterval(() => {}, 1000);
)";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { logLines().clear(); }
  void TearDown() override {
    if (server) server->stopFast();
    if (adopted.state() != QProcess::NotRunning) {
      adopted.kill();
      adopted.waitForFinished();
    }
  }
  void make() {
    cfg = bundle.cfg();
    server = std::make_unique<TServer>(*cfg, childSignals);
    QObject::connect(server.get(), &TServer::stateChanged, [this] { states.push_back(server->state()); });
  }
  bool reaches(int state, int ms = kEventLimitMs) {
    return waitUntil([&] { return server->state() == state; }, ms);
  }
  // Starts the node server as someone else would, before the controller.
  void startForeignServer(bool announce) {
    bundle.nodeServer(kNodeServer);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (announce) env.insert("READY", "1");
    adopted.setProcessEnvironment(env);
    adopted.start(QString::fromStdString(bundle.executable()),
                  {"-max-old-space-size=64", QString::fromStdString(bundle.script())});
    ASSERT_TRUE(adopted.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(TServer::pidFilePath(adopted.processId())); }));
  }

  Bundle bundle;
  std::unique_ptr<TRCfg> cfg;
  TRChildSignals childSignals;
  std::unique_ptr<TServer> server;
  std::vector<int> states;
  QProcess adopted;
};

TEST_F(ServerTest, OwnChildGoesWorkingRunningThenStopsCleanly) {
  bundle.shellServer(pidFileFromBundle() + kReady + kWaitForTerm);
  make();
  server->start();
  EXPECT_EQ(server->state(), TServer::Working);
  EXPECT_TRUE(server->own());
  EXPECT_EQ(server->serverPid(), 0) << "the launch is queued";
  ASSERT_TRUE(reaches(TServer::Running));
  EXPECT_EQ(server->port(), 8123);
  EXPECT_EQ(server->logFilePath(), "/tmp/trovia-test.log");
  EXPECT_EQ(server->userName(), "tester");
  EXPECT_TRUE(server->error().isNull());

  server->start();  // ignored while running, and no notification
  EXPECT_EQ(states, (std::vector<int>{TServer::Working, TServer::Running}));

  server->stop();
  EXPECT_EQ(server->state(), TServer::Working);
  ASSERT_TRUE(reaches(TServer::Stopped));
  EXPECT_FALSE(server->own());
  EXPECT_EQ(server->exitCode(), 0);
  EXPECT_EQ(states, (std::vector<int>{TServer::Working, TServer::Running, TServer::Working, TServer::Stopped}));
}

struct ExitCase {
  const char *name;
  std::string body;
  int state;
  const char *error;  // null: no error text
};

TEST_F(ServerTest, ChildEndsAreReportedWithTheirReason) {
  const ExitCase cases[] = {
      {"exit 0", "exit 0\n", TServer::Stopped, nullptr},
      {"exit 1 after stderr", "printf 'Port 8123 is in use' >&2\nexit 1\n", TServer::Error, "Port 8123 is in use"},
      {"exit 1 with a line", "echo 'bad config' >&2\nexit 1\n", TServer::Error, "bad config\n"},
      {"killed by 9", "kill -9 $$\n", TServer::Error, "Unexpected termination with exit code: 9"},
      {"exit 3 not UTF-8", "printf '\\377\\376' >&2\nexit 3\n", TServer::Error,
       "Unexpected termination with exit code: 3"},
  };
  for (const ExitCase &c : cases) {
    SCOPED_TRACE(c.name);
    states.clear();
    bundle.shellServer(c.body);
    make();
    server->start();
    ASSERT_TRUE(waitUntil([&] { return server->state() != TServer::Working; })) << c.name;
    EXPECT_EQ(server->state(), c.state);
    EXPECT_EQ(states, (std::vector<int>{TServer::Working, c.state}));
    if (c.error)
      EXPECT_EQ(server->error(), QString::fromUtf8(c.error));
    else
      EXPECT_TRUE(server->error().isNull());
  }
}

TEST_F(ServerTest, TalkativeChildNeverBlocksAndKeepsTheEndOfItsErrors) {
  // 300 KB on each pipe: without draining, the child would block for good.
  bundle.shellServer(
      "head -c 300000 /dev/zero | tr '\\0' o\nhead -c 300000 /dev/zero | tr '\\0' e >&2\n"
      "printf 'LAST WORDS' >&2\nexit 2\n");
  make();
  server->start();
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_TRUE(server->error().endsWith("eeeLAST WORDS"));
  EXPECT_LE(server->error().size(), 64 * 1024);
}

TEST_F(ServerTest, NeverReadyStaysWorkingUntilStoppedBySignal) {
  bundle.shellServer("while :; do sleep 0.05; done\n");
  make();
  server->start();
  pump(500);
  EXPECT_EQ(server->state(), TServer::Working);
  EXPECT_NE(server->serverPid(), 0);
  server->stop();
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_EQ(server->error(), "Unexpected termination with exit code: 15");
}

TEST_F(ServerTest, LaunchFailuresBecomeErrors) {
  bundle.shellServer("exit 0\n");
  chmod(bundle.executable().c_str(), 0644);
  make();
  server->start();
  EXPECT_EQ(server->state(), TServer::Working);
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_TRUE(server->error().startsWith("Cannot launch ")) << server->error().toStdString();
  EXPECT_FALSE(server->own());
  // Without a server executable at all.
  std::filesystem::remove(bundle.executable());
  make();
  server->start();
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_EQ(server->error(), "launch path not accessible");
}

TEST_F(ServerTest, StopFastSignalsTheChildWithoutStateChange) {
  bundle.shellServer(pidFileFromBundle("touch \"$(dirname \"$0\")/got-term\"; exit 0") + kReady + kWaitForTerm);
  make();
  server->start();
  ASSERT_TRUE(reaches(TServer::Running));
  server->stopFast();
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(bundle.file("got-term")); }));
  pump(300);
  EXPECT_EQ(server->state(), TServer::Running);
}

struct PidFileCase {
  const char *name;
  std::string text;
  int state;
  quint16 port;
  bool hasLog;
  QStringList log;  // lines expected in the log (with %1 for the pid file path)
};

TEST_F(ServerTest, PidFileContentsFollowTheirRules) {
  std::string huge(4 << 20, 'x');
  huge += "\nhttpPort=9000\nlogFile=/l\nuserName=u\n";
  const PidFileCase cases[] = {
      {"good", kGoodPidFile, TServer::Running, 8123, true, {}},
      {"port 70000", "httpPort=70000\nlogFile=/l\nuserName=u\n", TServer::Running, 4464, true,
       {"Invalid server pid port value: 70000"}},
      {"port 0", "httpPort=0\nlogFile=/l\nuserName=u\n", TServer::Running, 0, true, {"Invalid server pid port value: 0"}},
      {"port -1", "httpPort=-1\nlogFile=/l\nuserName=u\n", TServer::Running, 65535, true,
       {"Invalid server pid port value: -1"}},
      {"port 65536", "httpPort=65536\nlogFile=/l\nuserName=u\n", TServer::Running, 0, true,
       {"Invalid server pid port value: 65536"}},
      {"port text", "httpPort=eighty\nlogFile=/l\nuserName=u\n", TServer::Running, 0, true,
       {"Invalid server pid port value: 0"}},
      {"port with blanks and sign", "httpPort= +8080x\nlogFile=/l\nuserName=u\n", TServer::Running, 8080, true, {}},
      {"no logFile", "httpPort=8123\nuserName=u\n", TServer::Running, 8123, false, {"Invalid server pid file: %1"}},
      {"empty", "", TServer::Running, 0, false,
       {"Invalid server pid file: %1", "Invalid server pid port value: 0"}},
      {"huge", huge, TServer::Running, 9000, true, {}},
      {"binary", std::string("\xFF\xFE\x00\x01garbage", 11), TServer::Error, 0, false, {}},
  };
  for (const PidFileCase &c : cases) {
    SCOPED_TRACE(c.name);
    logLines().clear();
    bundle.shellServer(pidFileFromBundle() + kReady + kWaitForTerm, c.text);
    make();
    server->start();
    ASSERT_TRUE(waitUntil([&] { return server->state() != TServer::Working; }));
    QString path = TServer::pidFilePath(server->serverPid());
    EXPECT_EQ(server->state(), c.state);
    EXPECT_EQ(server->port(), c.port);
    EXPECT_EQ(!server->logFilePath().isNull(), c.hasLog);
    for (const QString &line : c.log) EXPECT_TRUE(logHas(line.arg(path))) << line.arg(path).toStdString();
    if (c.state == TServer::Error) {
      EXPECT_EQ(server->error(), "Server is running with invalid configuration");
      EXPECT_TRUE(logLines().filter("Error reading server pid file: /var/tmp/Trovia/TroviaServer.").size() == 1);
    }
    server->stopFast();
  }
}

TEST_F(ServerTest, PidFileOfAnotherUserIsNotTrusted) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  bundle.shellServer(pidFileFromBundle() + "chown nobody \"$PIDFILE\"\n" + kReady + kWaitForTerm);
  make();
  server->start();
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_EQ(server->error(), "Server is running with invalid configuration");
  EXPECT_EQ(logLines().filter("The file does not belong to the server's user").size(), 1);
}

namespace {

// The state of a process as /proc shows it: 'Z' for one that has ended but
// is not reaped yet, 0 once it is gone.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits without running the event loop, so that the controller has no
// chance to learn of anything through its own watches.
bool holdsWithoutEvents(const std::function<bool()> &done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return done();
}

}  // namespace

TEST_F(ServerTest, ServingEndsAsSoonAsTheServerStopsOrItsProcessEnds) {
  // A server that, told to stop by someone else, removes its pid file at
  // once and takes its time to end (as the real one does while its agents
  // stop).
  bundle.shellServer(pidFileFromBundle("rm -f \"$PIDFILE\"") + kReady + kWaitForTerm);
  make();
  server->start();
  ASSERT_TRUE(reaches(TServer::Running));
  EXPECT_TRUE(server->serving());
  pid_t pid = server->serverPid();
  std::string file = TServer::pidFilePath(pid).toStdString();
  kill(pid, SIGTERM);
  ASSERT_TRUE(holdsWithoutEvents([&] { return !std::filesystem::exists(file); }));
  EXPECT_TRUE(server->running()) << "the controller has not heard of the stop";
  EXPECT_FALSE(server->serving());
  kill(pid, SIGKILL);
  ASSERT_TRUE(reaches(TServer::Error));

  // A server whose process ends, before the controller's watch reports it.
  bundle.shellServer(pidFileFromBundle() + kReady + kWaitForTerm);
  server->start();
  ASSERT_TRUE(reaches(TServer::Running));
  EXPECT_TRUE(server->serving());
  pid = server->serverPid();
  kill(pid, SIGKILL);
  ASSERT_TRUE(holdsWithoutEvents([&] { char s = processState(pid); return s == 'Z' || s == 0; }));
  EXPECT_TRUE(server->running());
  EXPECT_FALSE(server->serving());
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_FALSE(server->serving());
}

TEST_F(ServerTest, AdoptsAServerThatAlreadyRuns) {
  startForeignServer(false);
  make();
  server->start();
  EXPECT_EQ(states, (std::vector<int>{TServer::Working, TServer::Running}));
  EXPECT_FALSE(server->own());
  EXPECT_EQ(server->port(), 8124);
  EXPECT_EQ(server->serverPid(), adopted.processId());

  server->stopFast();  // an adopted server is left running
  pump(300);
  EXPECT_EQ(adopted.state(), QProcess::Running);
  EXPECT_EQ(server->state(), TServer::Running);

  server->stop();
  EXPECT_EQ(server->state(), TServer::Working);
  ASSERT_TRUE(reaches(TServer::Stopped));
  EXPECT_EQ(server->exitCode(), 0);
  EXPECT_EQ(server->serverPid(), 0);
}

TEST_F(ServerTest, ReadinessWhileStoppedAdoptsTheAnnouncedServer) {
  make();
  startForeignServer(true);
  ASSERT_TRUE(reaches(TServer::Running));
  EXPECT_FALSE(server->own());
  EXPECT_EQ(server->port(), 8124);
  adopted.kill();  // its exit is noticed through the watch
  ASSERT_TRUE(reaches(TServer::Stopped));
}

TEST_F(ServerTest, ReadinessWithoutAServerReadsThePidFileOfProcessZero) {
  make();
  trovia::Error error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.ready", nullptr, &error)) << error.description;
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_EQ(server->error(), "Server is running with invalid configuration");
  EXPECT_EQ(logLines().filter("Error reading server pid file: /var/tmp/Trovia/TroviaServer.0 (").size(), 1);
}

TEST_F(ServerTest, OwnOriginsFollowTheServerState) {
  bundle.shellServer(pidFileFromBundle() + kReady + kWaitForTerm);
  make();
  TRServerOriginPolicy policy(*server, QUrl::fromLocalFile("/opt/Trovia/gui/"));
  const char *page = "http://127.0.0.1:8123/face/index.html";
  struct {
    const char *initiator, *top;
    bool whileRunning, otherwise;
  } cases[] = {
      {"http://127.0.0.1:8123", page, true, false},
      {"http://127.0.0.1:8124", page, false, false},
      {"http://localhost:8123", page, false, false},
      {"https://127.0.0.1:8123", page, false, false},
      {"file://", "file:///opt/Trovia/gui/index.html?busy", true, true},
      {"file://", "file:///opt/Trovia/gui-copy/index.html", false, false},
      {"file://", "file:///opt/Trovia/gui/../secret.html", false, false},
      {"file://", "file:///home/someone/dropped.html", false, false},
      {"file://", page, false, false},
      {"null", "file:///opt/Trovia/gui/index.html", false, false},
  };
  auto check = [&](bool running) {
    for (auto &c : cases)
      EXPECT_EQ(policy.isOwnOrigin(QUrl(c.initiator), QUrl(c.top)), running ? c.whileRunning : c.otherwise)
          << c.initiator << " in " << c.top << (running ? " while running" : " otherwise");
  };
  check(false);
  server->start();
  check(false);  // working
  ASSERT_TRUE(reaches(TServer::Running));
  check(true);
  // A server that ends abnormally leaves no port behind to trust.
  kill(server->serverPid(), SIGKILL);
  ASSERT_TRUE(reaches(TServer::Error));
  EXPECT_EQ(server->port(), 0);
  check(false);
}

// Two accounts on one machine: each application sees only its own
// account's server. The other account's server is the node server run
// through setpriv from a folder that account can read.
class TwoAccountsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    if (!account.made()) GTEST_SKIP() << "needs root to add an account";
    // As the installed system has it: a folder every account writes to.
    std::filesystem::create_directories("/var/tmp/Trovia");
    chmod("/var/tmp/Trovia", 01777);
    otherBundle.nodeServer(kNodeServer);
    otherBundle.openToAll();
  }
  void TearDown() override {
    if (other.state() != QProcess::NotRunning) {
      other.kill();
      other.waitForFinished();
    }
    ServerTest::TearDown();
  }
  // The other account's server, running and with its pid file written.
  void startOtherServer() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("PORT", "8999");
    other.setProcessEnvironment(env);
    QStringList command = account.runAs(
        {QString::fromStdString(otherBundle.executable()), "-max-old-space-size=64",
         QString::fromStdString(otherBundle.script())});
    other.start(command.takeFirst(), command);
    ASSERT_TRUE(other.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(TServer::pidFilePath(other.processId())); }));
    ASSERT_EQ(TRProcessOwner(other.processId()), account.uid());
  }
  // The other server still runs, with its pid file in place.
  void expectOtherUntouched() {
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_TRUE(QFile::exists(TServer::pidFilePath(other.processId())));
  }
  // Our own server: a child that writes its pid file and announces itself.
  void startOwnServer() {
    server->start();
    EXPECT_TRUE(server->own()) << "another account's server is never adopted";
    ASSERT_TRUE(reaches(TServer::Running));
    EXPECT_EQ(server->port(), 8123);
    EXPECT_NE(server->serverPid(), other.processId());
  }

  TemporaryAccount account;
  Bundle otherBundle;
  QProcess other;
};

// Another account writes TroviaServer.<pid> into the shared folder for the
// next few hundred process ids before our server starts. Our server, which
// cannot replace that file, writes its private one; the controller reads
// that and never the planted one.
TEST_F(TwoAccountsTest, PlantedSharedPidFilesLeaveThePrivateOneToRead) {
  std::ifstream lastPid("/proc/sys/kernel/ns_last_pid");
  long first = 0;
  lastPid >> first;
  first += 1;
  const long count = 300;
  QStringList plant = account.runAs(
      {"sh", "-c",
       QStringLiteral("i=%1; while [ $i -lt %2 ]; do echo httpPort=1 > /var/tmp/Trovia/TroviaServer.$i; i=$((i+1)); done")
           .arg(first)
           .arg(first + count)});
  QProcess planter;
  planter.setWorkingDirectory("/");
  planter.start(plant.takeFirst(), plant);
  ASSERT_TRUE(planter.waitForFinished(30000));
  ASSERT_EQ(planter.exitCode(), 0) << planter.readAllStandardError().toStdString();
  struct Cleanup {
    long first, count;
    ~Cleanup() {
      for (long i = first; i < first + count; ++i) unlink(("/var/tmp/Trovia/TroviaServer." + std::to_string(i)).c_str());
    }
  } cleanup{first, count};

  // The shared name is tried and refused; the private file is written.
  bundle.shellServer(
      "PRIVATE=\"$(dirname \"$0\")/../../../data/Trovia/Server/private\"\nmkdir -p -m 0700 \"$PRIVATE\"\n"
      "{ cat \"$(dirname \"$0\")/pidfile\" > /var/tmp/Trovia/TroviaServer.$$; } 2>/dev/null\n"
      "cat \"$(dirname \"$0\")/pidfile\" > \"$PRIVATE/TroviaServer.$$\"\n" +
      std::string(kReady) + kWaitForTerm);
  make();
  server->start();
  ASSERT_TRUE(reaches(TServer::Running));
  pid_t pid = server->serverPid();
  ASSERT_TRUE(pid >= first && pid < first + count) << pid << " among the planted ids from " << first;
  struct stat st;
  ASSERT_EQ(stat(TServer::pidFilePath(pid).toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_uid, account.uid()) << "the planted file is still there";
  EXPECT_EQ(server->port(), 8123);
  EXPECT_TRUE(server->serving());
}

TEST_F(TwoAccountsTest, AnotherAccountsServerIsNeitherFoundNorRead) {
  startOtherServer();
  auto pid = static_cast<pid_t>(other.processId());
  EXPECT_EQ(TRFindPid(TSERVER_PROC), pid);
  EXPECT_EQ(TRFindPid(TSERVER_PROC, geteuid()), 0);
  trovia::Error why;
  EXPECT_FALSE(TRReadServerPidFile(TServer::pidFilePath(pid).toStdString(), pid, &why));
  EXPECT_NE(why.description.find("belongs to another user"), std::string::npos) << why.description;
}

TEST_F(TwoAccountsTest, OtherServerFirstThenOurOwnBesideIt) {
  startOtherServer();
  bundle.shellServer(pidFileFromBundle() + kReady + kWaitForTerm);
  make();
  startOwnServer();
  EXPECT_EQ(states, (std::vector<int>{TServer::Working, TServer::Running}));
  expectOtherUntouched();
  server->stop();
  ASSERT_TRUE(reaches(TServer::Stopped));
  expectOtherUntouched();
}

TEST_F(TwoAccountsTest, OurServerFirstThenTheOtherAccountsBesideIt) {
  bundle.shellServer(pidFileFromBundle() + kReady + kWaitForTerm);
  make();
  startOwnServer();
  startOtherServer();
  // Its readiness notice reaches us as any would: our own server is kept.
  trovia::Error error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.ready", nullptr, &error)) << error.description;
  pump(500);
  EXPECT_EQ(server->state(), TServer::Running);
  EXPECT_EQ(server->port(), 8123);
  server->stop();
  ASSERT_TRUE(reaches(TServer::Stopped));
  expectOtherUntouched();
  // Started again, it runs its own server again beside the other one.
  startOwnServer();
  expectOtherUntouched();
  EXPECT_EQ(states, (std::vector<int>{TServer::Working, TServer::Running, TServer::Working, TServer::Stopped,
                                      TServer::Working, TServer::Running}));
}

}  // namespace
