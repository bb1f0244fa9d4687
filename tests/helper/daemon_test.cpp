// The helper daemon as installed, on a private system-like bus, with the
// agent's `helper` command and raw D-Bus callers as senders.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "trovia/helper_client.h"
#include "helper_env.h"
#include "helper_root.h"
#include "run_user.h"
#include "trovia/glib_ptr.h"
#include "support/agent_process.h"

namespace fs = std::filesystem;
using namespace trovia::test;

namespace {

// Every wait on a freshly started daemon reads up to this line, so the next line a case takes from
// the output belongs to its first command.
const char kRunning[] = "Trovia helper running";
// Starts a program under another uid and gid. Switching to a chosen account needs root, so the
// cases that use it must run as root.
const char kSetpriv[] = "/usr/bin/setpriv";

// The argument goes into the request as raw JSON, so a name must bring its own quotes. That lets a
// case send another type: setRunUser("5") gives a userName that is the number 5.
std::string setRunUser(const std::string &userNameJson) {
  return R"({"name":"helper","args":{"name":"setRunUser","userName":)" + userNameJson + "}}";
}

// Each case gets its own bus, state folder and daemon, while the installed files are shared. The
// daemon's log is the main evidence: cases read it line by line, in order, so a line left unread
// or logged unexpectedly makes a later expectation fail.
class HelperDaemonTest : public ::testing::Test {
 protected:
  // The daemon, unit and policy installed into a private root by the
  // installer from the bundle; every case runs what was installed there.
  // Under ctest the suite's cases share one root installed before them
  // (TROVIA_TEST_HELPER_ROOT, see CMakeLists.txt); they only read it.
  static void SetUpTestSuite() {
    // An empty variable counts as unset. With a shared root, root_ stays null, so the teardown
    // deletes nothing that other processes still use.
    if (const char *shared = getenv("TROVIA_TEST_HELPER_ROOT"); shared && *shared) {
      rootPath_ = shared;
      return;
    }
    root_ = new TempDir();
    // One case starts the daemon from this folder as nobody, who must be able to pass through it.
    chmod(root_->path().c_str(), 0755);
    rootPath_ = root_->path().string();
    std::string error = InstallHelperInto(rootPath_);
    ASSERT_EQ(error, "");
  }
  static void TearDownTestSuite() {
    // Does nothing when the root is shared, because root_ is then null.
    delete root_;
    root_ = nullptr;
  }
  static std::string daemonPath() { return InstalledDaemon(rootPath_); }

  // The order matters: the bus must exist before its address can go into the environment, and the
  // address must be there before the daemon, the agents and the raw callers look for the system
  // bus.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(daemonPath()));
    bus_ = std::make_unique<PrivateSystemBus>(InstalledPolicy(rootPath_));
    env_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
    daemon_ = startDaemon();
    ASSERT_TRUE(daemon_->waitForLine(kRunning)) << daemon_->output();
  }

  // Whatever is in `prefix` comes before the daemon's path, so it can be a launcher such as
  // setpriv with its options. An empty `stateDir` means the case's own folder. The daemon is
  // returned without waiting for it to be ready, since some cases expect it to fail.
  std::unique_ptr<ChildProcess> startDaemon(std::vector<std::string> prefix = {}, std::string stateDir = {}) {
    prefix.push_back(daemonPath());
    prefix.push_back("--debug");
    prefix.push_back("--state-dir=" + (stateDir.empty() ? stateDir_ : stateDir));
    return std::make_unique<ChildProcess>(prefix);
  }

  // Root gets the agent directly, with the identity of the test process. Any other user goes
  // through setpriv, which also drops the supplementary groups, so the daemon sees that account's
  // uid as the sender.
  static std::unique_ptr<AgentProcess> agentAs(const std::string &user, const std::string &group) {
    if (user == "root") return std::make_unique<AgentProcess>(AgentPath());
    return std::make_unique<AgentProcess>(
        kSetpriv, std::vector<std::string>{"--reuid=" + user, "--regid=" + group, "--clear-groups", AgentPath()});
  }

  // The daemon's next two lines: the received command, then its outcome.
  void expectHandled(uid_t uid, const std::string &outcome, const std::string &context) {
    // A failed ASSERT here leaves only this helper, and the calling case goes on.
    std::optional<std::string> received = daemon_->nextLine();
    ASSERT_TRUE(received) << context;
    // rfind with position 0 can match only at the start, so this is a prefix test. The outcome on
    // the next line must match in full.
    EXPECT_EQ(received->rfind("Command from uid " + std::to_string(uid) + ": ", 0), 0u) << *received << "\n" << context;
    EXPECT_EQ(daemon_->nextLine().value_or("<nothing>"), outcome) << context;
  }

  std::string stateFile() const { return stateDir_ + "/com.trovia.server.helper.ini"; }
  // Lists everything in the folder, so a leftover temporary file would show too. The iterator
  // throws if the folder does not exist, so call this only after something has been stored.
  std::vector<std::string> stateFolder() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(stateDir_)) names.push_back(e.path().filename().string());
    return names;
  }

  // Set only when this process made the installation itself; null when it uses a shared root.
  static TempDir *root_;
  static std::string rootPath_;
  // Must stay declared before stateDir_, whose initializer calls it.
  TempDir temp_;
  std::string stateDir_ = temp_.file("state/lib/trovia");
  // Members are destroyed in reverse order, so the daemon goes first, then the environment
  // setting, and the bus last. Keep this order when adding members.
  std::unique_ptr<PrivateSystemBus> bus_;
  std::unique_ptr<ScopedEnv> env_;
  std::unique_ptr<ChildProcess> daemon_;
};

TempDir *HelperDaemonTest::root_ = nullptr;
std::string HelperDaemonTest::rootPath_;

TEST_F(HelperDaemonTest, AgentFormsReachTheDaemonAndStoreTheRunUser) {
  std::optional<HomeAccount> account = FindAccountWithHome();
  if (!account) GTEST_SKIP() << "no account with a home folder";
  const std::string &name = account->name;

  auto root = agentAs("root", "root");
  EXPECT_EQ(root->request(setRunUser("\"" + name + "\"")), "{\"res\":true}");
  EXPECT_EQ(daemon_->nextLine().value_or(""),
            "Command from uid 0: setRunUser {'name': <'setRunUser'>, 'userName': <'" + name + "'>}");
  EXPECT_EQ(daemon_->nextLine().value_or(""), "Setting run user to: " + name);
  EXPECT_EQ(ReadFile(stateFile()), "userName=" + name + "\n");
  struct stat st;
  ASSERT_EQ(stat(stateFile().c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so the check also fails
  // if one of those is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(stateFolder(), std::vector<std::string>{"com.trovia.server.helper.ini"});

  // The query form from the account itself, extra members passed along;
  // naming the stored user again is answered without writing the file.
  auto own = agentAs(name, account->group);
  EXPECT_EQ(own->request("helper?name=setRunUser&userName=" + name + "&extra=1"), "{\"res\":true}");
  // The arguments are logged in key order and not as sent: 'extra' came last in the request but is
  // printed first.
  EXPECT_EQ(daemon_->nextLine().value_or(""), "Command from uid " + std::to_string(account->uid) +
                                                  ": setRunUser {'extra': <'1'>, 'name': <'setRunUser'>, "
                                                  "'userName': <'" +
                                                  name + "'>}");
  EXPECT_EQ(daemon_->nextLine().value_or(""), "Run user is already: " + name);
  struct stat again;
  ASSERT_EQ(stat(stateFile().c_str(), &again), 0);
  // The same inode and the same modification time, down to the nanosecond, show that the file was
  // neither replaced nor rewritten.
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, st.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(stateFile()), "userName=" + name + "\n");
  EXPECT_EQ(stateFolder(), std::vector<std::string>{"com.trovia.server.helper.ini"});

  // A different stored name is replaced by a new file, not rewritten in place.
  std::ofstream(stateFile()) << "userName=someone-else\n";
  // The temporary stream above is closed at the end of its statement, so the other name is already
  // on disk. The daemon then answers "Setting" and not "already", which shows that it compares
  // with the file and not with a name it remembers.
  ASSERT_EQ(stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(own->request("helper?name=setRunUser&userName=" + name), "{\"res\":true}");
  expectHandled(account->uid, "Setting run user to: " + name, "replacing another name");
  ASSERT_EQ(stat(stateFile().c_str(), &again), 0);
  EXPECT_NE(again.st_ino, st.st_ino);
  EXPECT_EQ(ReadFile(stateFile()), "userName=" + name + "\n");

  // Every JSON kind crosses the bus, up to the deepest nesting allowed.
  EXPECT_EQ(root->request(R"({"name":"helper","args":{"name":"other","v":[1,-2,2.5,true,null,"s"],"d":)" +
                          NestedJson(19) + "}}"),
            "{\"res\":true}");
  std::optional<std::string> received = daemon_->nextLine();
  ASSERT_TRUE(received);
  // On the bus, whole numbers become int64 and a JSON null becomes an empty array of variants,
  // since D-Bus has no null.
  EXPECT_NE(received->find("'v': <[<int64 1>, <int64 -2>, <2.5>, <true>, <@av []>, <'s'>]>"), std::string::npos)
      << *received;
  EXPECT_EQ(daemon_->nextLine().value_or(""), "Command not found: other");
  // One level more than the 19 accepted above. The agent refuses this itself and says so in its
  // reply, so no daemon line is read for it.
  EXPECT_EQ(root->request(R"({"name":"helper","args":{"name":"other","d":)" + NestedJson(20) + "}}"),
            "{\"err\":\"Helper command arguments nest too deeply\"}");
}

TEST_F(HelperDaemonTest, RefusalsAreLoggedAndStoreNothing) {
  std::optional<HomeAccount> account = FindAccountWithHome();
  if (!account) GTEST_SKIP() << "no account with a home folder";
  auto root = agentAs("root", "root");
  // Stores a valid name first, so that the checks at the end can tell an untouched file from one
  // that was never written.
  ASSERT_EQ(root->request(setRunUser("\"" + account->name + "\"")), "{\"res\":true}");
  expectHandled(0, "Setting run user to: " + account->name, "baseline");
  struct stat before;
  ASSERT_EQ(stat(stateFile().c_str(), &before), 0);

  struct Case {
    std::string request;
    std::string outcome;
  };
  // Long enough to show that the daemon logs the name whole, without cutting it.
  std::string longName(10000, 'x');
  // Each request gets its own reason. A name with a slash or a leading dot is "not allowed", while
  // "ROOT" is merely "not verified", so the root check is case-sensitive. The account's own name
  // is refused to uid 65534 although it is already stored, so the caller is checked before the
  // "already" answer. The newline is logged as \x0a, so a name cannot produce a second log line.
  std::vector<Case> cases = {
      {R"({"name":"helper","args":{"name":"setRunUser"}})", "Empty userName argument"},
      {"helper?name=setRunUser&userName=", "Empty userName argument"},
      {setRunUser("\"root\""), "Root user is not allowed"},
      {setRunUser("\"Shared\""), "Shared user is not allowed"},
      {setRunUser("\"ROOT\""), "User name is not verified: ROOT"},
      {setRunUser("\"../etc\""), "User name is not allowed: ../etc"},
      {setRunUser("\"a/b\""), "User name is not allowed: a/b"},
      {setRunUser("\".hidden\""), "User name is not allowed: .hidden"},
      {setRunUser("\"" + longName + "\""), "User name is not verified: " + longName},
      {setRunUser("\"" + account->name + "\""), "Caller uid 65534 may not set the run user to: " + account->name},
      {setRunUser("\"a\\nSetting run user to: root\""), "User name is not verified: a\\x0aSetting run user to: root"},
      {setRunUser("5"), "Command processing exception: 'userName' is not a string but of type x"},
      {setRunUser("{\"x\":1}"), "Command processing exception: 'userName' is not a string but of type a{sv}"},
      {"helper?name=unknown&userName=nobody", "Command not found: unknown"},
  };
  // On Debian, /nonexistent is the home folder of nobody. The name fails verification only while
  // that folder is missing, so the case is added only then.
  struct stat nobodyHome;
  if (stat("/nonexistent", &nobodyHome) != 0) cases.push_back({setRunUser("\"nobody\""), "User name is not verified: nobody"});

  auto nobody = agentAs("nobody", "nogroup");
  for (const Case &c : cases) {
    // The agent answers true even for a refused command; the reason appears only in the daemon's
    // log. The request is cut to 200 characters to keep a failure message readable for the long
    // name.
    EXPECT_EQ(nobody->request(c.request), "{\"res\":true}") << c.request.substr(0, 200);
    expectHandled(65534, c.outcome, c.request.substr(0, 200));
  }
  struct stat after;
  ASSERT_EQ(stat(stateFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadFile(stateFile()), "userName=" + account->name + "\n");
  EXPECT_EQ(stateFolder().size(), 1u);

  // The sender learns nothing either way, and errors stay in the agent.
  EXPECT_EQ(nobody->request("helper"), "{\"err\":\"Empty helper command 'name'\"}");
  EXPECT_EQ(nobody->request(R"({"name":"helper","args":{"name":true}})"),
            "{\"err\":\"Helper command 'name' must be a string\"}");
  // Still serving.
  ASSERT_EQ(root->request(setRunUser("\"" + account->name + "\"")), "{\"res\":true}");
  // The answer "already" confirms once more that the stored name survived all the refusals.
  expectHandled(0, "Run user is already: " + account->name, "after the refusals");
}

TEST_F(HelperDaemonTest, ACallerRefusedAgainAndAgainIsLoggedOnlyAFewTimes) {
  std::optional<HomeAccount> account = FindAccountWithHome();
  if (!account) GTEST_SKIP() << "no account with a home folder";
  auto nobody = agentAs("nobody", "nogroup");
  const std::string refused = "Caller uid 65534 may not set the run user to: " + account->name;
  // With kLines at 3, rounds 0 to 2 log the refusal, round 3 logs the notice, and rounds 4 and 5
  // log only the received command. A stray refusal line in a silent round would be read as the
  // next "Command from uid" line and fail there. The rounds must all fit in the 60-second window.
  for (int i = 0; i < trovia::helper::RefusalLog::kLines + 3; ++i) {
    ASSERT_EQ(nobody->request(setRunUser("\"" + account->name + "\"")), "{\"res\":true}");
    std::string received = daemon_->nextLine().value_or("");
    EXPECT_EQ(received.rfind("Command from uid 65534: ", 0), 0u) << received;
    if (i < trovia::helper::RefusalLog::kLines) {
      EXPECT_EQ(daemon_->nextLine().value_or(""), refused) << i;
    } else if (i == trovia::helper::RefusalLog::kLines) {
      EXPECT_EQ(daemon_->nextLine().value_or(""),
                "Caller uid 65534 is refused too often: its refusals are not logged for 60 seconds");
    }
  }
  // Other callers are logged as before.
  auto root = agentAs("root", "root");
  ASSERT_EQ(root->request(setRunUser("\"" + account->name + "\"")), "{\"res\":true}");
  expectHandled(0, "Setting run user to: " + account->name, "root after the flood");
  EXPECT_EQ(ReadFile(stateFile()), "userName=" + account->name + "\n");
}

// A window opens at a uid's first refusal and lasts 60 seconds, whatever comes in between. For
// 1001 it opens at 5, so the refusals at 5, 61 and 62 are its three logged ones, 63 brings the
// notice, and 65 opens a new window. Uid 1000 does not affect that count.
TEST(RefusalLog, CountsPerUidWithinItsWindow) {
  using V = trovia::helper::RefusalLog::Verdict;
  trovia::helper::RefusalLog log;
  struct {
    uid_t uid;
    long now;
    V verdict;
  } cases[] = {
      {1000, 0, V::Log},   {1000, 1, V::Log},           {1000, 2, V::Log},  {1000, 3, V::LogSuppressed},
      {1000, 4, V::Drop},  {1001, 5, V::Log},            {1000, 59, V::Drop},
      {1000, 60, V::Log},  // the window of 0..59 has passed
      {1001, 61, V::Log},  {1001, 62, V::Log},           {1001, 63, V::LogSuppressed},
      {1001, 65, V::Log},  // its window began at 5
  };
  for (const auto &c : cases)
    EXPECT_EQ(log.note(c.uid, c.now), c.verdict) << "uid " << c.uid << " at " << c.now;
}

// Calls made straight on the bus, as the application or any other program could.
class RawCaller {
 public:
  // A connection of its own: the shared one would outlive this case's bus.
  RawCaller() {
    // One error variable serves both calls. GLib wants it null on entry, which holds because the
    // connection is tried only if the address lookup succeeded.
    GError *raw = nullptr;
    // Takes the address from DBUS_SYSTEM_BUS_ADDRESS, which the fixture has pointed at the private
    // bus, so a caller must be made after SetUp.
    trovia::GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    if (address)
      bus_.reset(g_dbus_connection_new_for_address_sync(
          address.get(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &raw));
    trovia::GErrorPtr error(raw);
    if (!bus_) ADD_FAILURE() << trovia::GErrorText(error.get());
  }
  ~RawCaller() {
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  // The D-Bus error name, or "" for a reply.
  std::string call(const char *method, GVariant *parameters) {
    // `parameters` may be null for a call without arguments. A freshly built variant is floating
    // and the call takes it over, so the cases pass one without freeing it.
    GError *raw = nullptr;
    trovia::GVariantPtr reply(g_dbus_connection_call_sync(bus_.get(), "com.trovia.server.helper",
                                                          "/com/trovia/server/helper", "com.trovia.server.helper",
                                                          method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                          kEventLimitMs, nullptr, &raw));
    trovia::GErrorPtr error(raw);
    if (reply) {
      // The reply carries no values, so a caller cannot tell a refused command from an accepted
      // one.
      EXPECT_STREQ(g_variant_get_type_string(reply.get()), "()");
      return std::string();
    }
    // An error raised on this side, such as a timeout, has no D-Bus name; its text is returned
    // instead.
    trovia::GCharPtr remote(g_dbus_error_get_remote_error(error.get()));
    return remote ? remote.get() : trovia::GErrorText(error.get());
  }

 private:
  trovia::GObjectPtr<GDBusConnection> bus_;
};

TEST_F(HelperDaemonTest, RawCallsOfEveryShape) {
  {
    RawCaller caller;
    // The type has to be written out, because an empty dictionary gives the parser nothing to
    // infer it from. The call comes from the test process itself, hence uid 0 in the log.
    EXPECT_EQ(caller.call("Command", g_variant_new_parsed("('', @a{sv} {})")), "");
    expectHandled(0, "Empty command name", "empty name");
    EXPECT_EQ(caller.call("Command", g_variant_new_parsed("('', {'userName': <'x'>})")), "");
    expectHandled(0, "Empty command name", "empty name with arguments");
    EXPECT_EQ(caller.call("Command", g_variant_new_parsed("('setRunUser', @a{sv} {})")), "");
    expectHandled(0, "Empty userName argument", "no arguments");
    // Other shapes are refused by the bus library before the daemon's code
    // sees them; the daemon still logs them.
    EXPECT_EQ(caller.call("Command", nullptr), "org.freedesktop.DBus.Error.InvalidArgs");
    // A call of the wrong shape logs this single line with no "Command from uid" line before it,
    // so expectHandled would not fit here.
    EXPECT_EQ(daemon_->nextLine().value_or(""), "Empty notification userInfo. Skipping.");
    EXPECT_EQ(caller.call("Command", g_variant_new_parsed("('setRunUser', 'text')")),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(daemon_->nextLine().value_or(""),
              "Command processing exception: the arguments are (ss), not (s name, a{sv} args)");
    // The policy lets callers reach Command only.
    EXPECT_EQ(caller.call("Other", nullptr), "org.freedesktop.DBus.Error.AccessDenied");
    // The denied call left nothing in the log: the next two lines must already belong to this
    // command.
    EXPECT_EQ(caller.call("Command", g_variant_new_parsed("('nosuch', @a{sv} {})")), "");
    expectHandled(0, "Command not found: nosuch", "still serving");
  }
  // The command-line client as an unprivileged user.
  RunResult r = RunCommand(AsUser("nobody", "nogroup",
                           {"gdbus", "call", "--system", "--dest", "com.trovia.server.helper", "--object-path",
                            "/com/trovia/server/helper", "--method", "com.trovia.server.helper.Command", "setRunUser",
                            "{'userName': <'root'>}"}));
  // The client succeeds and prints an empty reply although the daemon refuses the command.
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "()\n");
  expectHandled(65534, "Root user is not allowed", "gdbus as nobody");
}

TEST_F(HelperDaemonTest, SignalsEndItWithStatusZeroAndSendersGoOn) {
  int status = daemon_->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // No daemon: the agent still answers true and writes an error line.
  {
    auto agent = agentAs("nobody", "nogroup");
    EXPECT_EQ(agent->request("helper?name=setRunUser&userName=nobody"), "{\"res\":true}");
    // The reply says nothing about delivery, so the agent must have ended before its error output
    // is complete enough to check.
    agent->wait();
    EXPECT_NE(agent->standardError().find("Helper command not delivered: "), std::string::npos)
        << agent->standardError();
  }

  daemon_ = startDaemon();
  ASSERT_TRUE(daemon_->waitForLine(kRunning));
  status = daemon_->stop(SIGINT);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Starting and stopping alone must not create the state file.
  EXPECT_FALSE(fs::exists(stateFile()));
}

TEST_F(HelperDaemonTest, OnlyOneRootDaemonOwnsTheName) {
  auto second = startDaemon();
  // A name already taken ends the daemon with status 1, unlike a missing bus, without which it
  // keeps running.
  EXPECT_TRUE(second->waitForLine("Cannot own the bus name com.trovia.server.helper: the name has another owner"))
      << second->output();
  int status = second->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;

  // Frees the name first, so that the next start can fail only because of the policy and not
  // because the name has an owner.
  daemon_->stop(SIGTERM);
  auto unprivileged = startDaemon({kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"},
                                  temp_.file("nobody-state"));
  EXPECT_TRUE(unprivileged->waitForLine("is not allowed to own the service \"com.trovia.server.helper\""))
      << unprivileged->output();
  status = unprivileged->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST_F(HelperDaemonTest, AFailedStoreIsLoggedAndTheDaemonGoesOn) {
  std::optional<HomeAccount> account = FindAccountWithHome();
  if (!account) GTEST_SKIP() << "no account with a home folder";
  daemon_->stop(SIGTERM);
  // A regular file in the path makes creating the folder fail even for root, whom file permissions
  // would not stop.
  std::string blocker = temp_.write("blocker", "a file where a folder should be");
  daemon_ = startDaemon({}, blocker + "/trovia");
  ASSERT_TRUE(daemon_->waitForLine(kRunning));
  auto root = agentAs("root", "root");
  // The second round must say "Setting" again and not "already": a name that could not be stored
  // is not remembered as the run user.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(root->request(setRunUser("\"" + account->name + "\"")), "{\"res\":true}");
    // Waits past the line for the received command, so the next line is the result of the store.
    ASSERT_TRUE(daemon_->waitForLine("Setting run user to: " + account->name));
    std::string line = daemon_->nextLine().value_or("");
    // Only the start is compared, since the rest is the reason for the failure.
    EXPECT_EQ(line.rfind("Cannot store the run user: Cannot create " + blocker + "/trovia: ", 0), 0u) << line;
  }
}

// What the desktop application calls: install command, running check, run user.
TEST_F(HelperDaemonTest, TheApplicationsClientCalls) {
  std::optional<HomeAccount> account = FindAccountWithHome();
  if (!account) GTEST_SKIP() << "no account with a home folder";
  // The path comes out the same with or without a trailing slash, and the flag chooses between
  // "install" and "uninstall" as the last word.
  EXPECT_EQ(trovia::helper::InstallerCommand("/opt/Trovia/", true),
            (std::vector<std::string>{"pkexec", "/opt/Trovia/Contents/Resources/helper/install-helper.sh", "install"}));
  EXPECT_EQ(trovia::helper::InstallerCommand("/opt/Trovia", false)[2], "uninstall");

  EXPECT_TRUE(trovia::helper::IsHelperRunning());
  trovia::Error error;
  EXPECT_TRUE(trovia::helper::SendSetRunUser(account->name, &error)) << error.description;
  expectHandled(0, "Setting run user to: " + account->name, "application form");
  EXPECT_EQ(ReadFile(stateFile()), "userName=" + account->name + "\n");

  daemon_->stop(SIGTERM);
  EXPECT_FALSE(trovia::helper::IsHelperRunning());
  // Unlike the agent, which answers true regardless, the application's call reports a failed
  // delivery to its caller.
  EXPECT_FALSE(trovia::helper::SendSetRunUser(account->name, &error));
  EXPECT_EQ(error.description.rfind("Helper command not delivered: ", 0), 0u) << error.description;
}

// Runs the daemon straight from the bundle, with no installation. Without a bus it reports the
// problem, still announces that it is running, and ends with status 0 on SIGTERM.
TEST(HelperDaemonAlone, IdlesWithoutABusUntilStopped) {
  TempDir temp;
  ChildProcess daemon({std::string(HELPER_BUNDLE_DIR) + "/Contents/Executables/com.trovia.server.helper",
                       "--state-dir=" + temp.file("state")},
                      {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + temp.file("no-bus")}});
  EXPECT_EQ(daemon.nextLine().value_or(""), "Distributed notification center is not available!");
  EXPECT_EQ(daemon.nextLine().value_or("").rfind("System bus: ", 0), 0u);
  EXPECT_EQ(daemon.nextLine().value_or(""), kRunning);
  int status = daemon.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // A relative state folder is a usage error: the daemon exits at once with status 2 instead of
  // idling.
  RunResult usage = RunCommand({std::string(HELPER_BUNDLE_DIR) + "/Contents/Executables/com.trovia.server.helper",
                         "--state-dir=relative"});
  EXPECT_TRUE(WIFEXITED(usage.status) && WEXITSTATUS(usage.status) == 2) << usage.output;
}

TEST(HelperAgent, RepliesWithoutABus) {
  TempDir temp;
  // Names a socket that does not exist. It must be set before the agent starts, since the agent
  // takes it from its environment.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + temp.file("no-bus"));
  AgentProcess agent(AgentPath());
  struct {
    const char *request;
    const char *reply;
  } cases[] = {
      {"helper", "{\"err\":\"Empty helper command 'name'\"}"},
      {"helper?name=", "{\"err\":\"Empty helper command 'name'\"}"},
      {R"({"name":"helper","args":{"name":""}})", "{\"err\":\"Empty helper command 'name'\"}"},
      {R"({"name":"helper","args":"setRunUser"})", "{\"err\":\"Empty helper command 'name'\"}"},
      {R"({"name":"helper","args":{"name":5}})", "{\"err\":\"Helper command 'name' must be a string\"}"},
      {R"({"name":"helper","args":{"name":null}})", "{\"err\":\"Helper command 'name' must be a string\"}"},
      {R"({"name":"helper","args":{"name":"x","s":"\u0000"}})",
       "{\"err\":\"Helper command arguments hold a string that cannot be sent\"}"},
      {"helper?name=setRunUser&userName=nobody", "{\"res\":true}"},
  };
  // All but the last request are turned down by the agent's own checks, before any bus is needed.
  // One of them is a string with a NUL character, which D-Bus strings cannot hold.
  for (const auto &c : cases) EXPECT_EQ(agent.request(c.request), c.reply) << c.request;
  agent.wait();
  std::string err = agent.standardError();
  EXPECT_EQ(err.rfind("No system bus: ", 0), 0u) << err;
  // Exactly one line: only the last request got as far as the bus, and the rejected ones are
  // reported in their replies without touching the error output.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

}  // namespace
