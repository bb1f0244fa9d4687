// Power commands against systemd-logind mocked on a private system bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "support/agent_process.h"
#include "sys_support.h"
#include "trovia/ini.h"

using namespace trovia::test;

namespace {

// One private bus and one logind mock serve the whole suite, while the tests start agents of their
// own. What can leak from one test to the next is therefore the mock's state, its held inhibitors
// and its recorded calls, and SetUp checks the former and clears the latter.
class PowerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    // The mock is started on this bus and keeps a reference to it, so the bus has to exist first.
    logind_ = new LogindMock(*bus_);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the mock still refers to the bus while it is being destroyed.
    delete logind_;
    delete bus_;
  }
  void SetUp() override {
    // An inhibitor still held from an earlier test would shift every count below, so the test
    // stops here if it does not go away. Clearing follows the wait because the wait itself sends
    // ListInhibitors calls to the mock.
    ASSERT_EQ(logind_->waitForInhibitors(0), 0u);
    logind_->clearCalls();
  }
  // An agent whose system bus is the private one.
  std::unique_ptr<AgentProcess> agent() {
    // The override must be in place while the AgentProcess is constructed, because a child takes
    // over the environment it is started with. It ends with this function, after the return value
    // has been built.
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str());
    return std::make_unique<AgentProcess>(AgentPath());
  }
  static PrivateBus *bus_;
  static LogindMock *logind_;
};
PrivateBus *PowerTest::bus_ = nullptr;
LogindMock *PowerTest::logind_ = nullptr;

// `reply` is the bare JSON text of the result, spliced into {"res":...} by the loop.
// `inhibitorsAfter` is the number the mock holds, not the agent's own count of denials.
struct Step {
  const char *request;
  const char *reply;
  size_t inhibitorsAfter;
};

TEST_F(PowerTest, DenialsAreCountedAndOneInhibitorCoversThem) {
  // In the second sequence two denials share one inhibitor. The first pm_allow only takes the
  // count from 2 to 1 and answers false, the second takes it to 0, releases the inhibitor and
  // answers true, and a third finds nothing to undo. In the third sequence pm_reset drops three
  // denials at once.
  const std::vector<std::vector<Step>> sequences = {
      {{"pm_allow", "false", 0}, {"pm_reset", "false", 0}},
      {{"pm_deny", "true", 1}, {"pm_deny", "true", 1}, {"pm_allow", "false", 1}, {"pm_allow", "true", 0},
       {"pm_allow", "false", 0}},
      {{"pm_deny", "true", 1}, {"pm_deny", "true", 1}, {"pm_deny", "true", 1}, {"pm_reset", "true", 0},
       {"pm_allow", "false", 0}, {"pm_reset", "false", 0}},
      // Arguments are ignored.
      {{"pm_deny?x=1", "true", 1}, {"{\"name\":\"pm_allow\",\"args\":5}", "true", 0}},
  };
  for (const auto &sequence : sequences) {
    // A new agent starts each sequence with a count of zero. The sequences all end with no
    // inhibitor, so the shared mock is empty again for the next one.
    auto a = agent();
    for (const auto &step : sequence) {
      EXPECT_EQ(a->request(step.request), std::string("{\"res\":") + step.reply + "}") << step.request;
      EXPECT_EQ(logind_->waitForInhibitors(step.inhibitorsAfter), step.inhibitorsAfter) << step.request;
    }
  }
}

TEST_F(PowerTest, InhibitorBlocksIdleAndSleepUnderTheBundleName) {
  auto a = agent();
  ASSERT_EQ(a->request("pm_deny"), "{\"res\":true}");
  // Read once, without waiting: the inhibitor must already be held when the agent's reply arrives.
  auto held = logind_->inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].what, "idle:sleep");
  EXPECT_EQ(held[0].mode, "block");
  // The agent runs from the built bundle, so it is named by the bundle.
  auto info = trovia::ini::ParseFile(BUNDLE_INFO, trovia::ini::kUTF8, nullptr);
  // Stops the test before the map is dereferenced, as at() throws for a missing key.
  ASSERT_TRUE(info && info->count("CFBundleIdentifier"));
  EXPECT_EQ(held[0].who, info->at("CFBundleIdentifier"));
  EXPECT_FALSE(held[0].why.empty());
}

TEST_F(PowerTest, ActionsResetFirstAndAskLogindNonInteractively) {
  const struct {
    const char *request;
    const char *method;
  } actions[] = {{"pm_sleep", "Suspend"}, {"pm_shutdown", "PowerOff"}, {"pm_restart", "Reboot"}};
  for (const auto &action : actions) {
    // The mock outlives the agents, so without this the calls of the previous action would be
    // counted again below.
    logind_->clearCalls();
    auto a = agent();
    // Two denials tell a full reset from a single step back: if the action undid only one, a count
    // of 1 would remain and the pm_allow below would answer true.
    ASSERT_EQ(a->request("pm_deny"), "{\"res\":true}");
    ASSERT_EQ(a->request("pm_deny"), "{\"res\":true}");
    EXPECT_EQ(a->request(action.request), "{\"res\":true}");
    // The inhibitor went before the action, and the count with it.
    EXPECT_EQ(logind_->waitForInhibitors(0), 0u) << action.request;
    EXPECT_EQ(a->request("pm_allow"), "{\"res\":false}");
    std::vector<MockCall> calls;
    // Inhibit comes from the pm_deny requests and ListInhibitors from this test's own polling.
    // What remains must be exactly the one call the action made.
    for (const auto &c : logind_->calls())
      if (c.method != "Inhibit" && c.method != "ListInhibitors") calls.push_back(c);
    ASSERT_EQ(calls.size(), 1u) << action.request;
    EXPECT_EQ(calls[0].method, action.method);
    // The argument of these logind methods is their interactive flag; false means that no
    // authorisation prompt may be shown to the user.
    EXPECT_EQ(calls[0].args, TRValue::Array{TRValue(false)});
  }
}

TEST_F(PowerTest, LeavingTheAgentReleasesTheInhibitor) {
  enum class End { EndOfInput, Sigterm, Sigint, ClosedOutput, Sigkill };
  for (End end : {End::EndOfInput, End::Sigterm, End::Sigint, End::ClosedOutput, End::Sigkill}) {
    auto a = agent();
    ASSERT_EQ(a->request("pm_deny"), "{\"res\":true}");
    // Proves that there is something to release, since otherwise the final count of 0 would say
    // nothing.
    ASSERT_EQ(logind_->inhibitors().size(), 1u);
    int status = 0;
    switch (end) {
      case End::EndOfInput: status = a->wait(); break;
      case End::Sigterm: kill(a->pid(), SIGTERM); status = a->wait(); break;
      case End::Sigint: kill(a->pid(), SIGINT); status = a->wait(); break;
      // Nobody reads the replies any more: the next one cannot be written,
      // and the agent leaves although its input stays open.
      case End::ClosedOutput:
        a->closeOutput();
        a->writeRaw("help\n");
        status = a->waitForExit(kEventLimitMs);
        break;
      case End::Sigkill: kill(a->pid(), SIGKILL); status = a->wait(); break;
    }
    // SIGKILL cannot be handled, so no clean exit is expected there. The inhibitor goes even so,
    // because logind ties it to a file descriptor that the kernel closes with the process.
    if (end != End::Sigkill) {
      // -1 is ruled out before the wait macros read the value as a status.
      EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << static_cast<int>(end) << ": wait status " << status;
    }
    EXPECT_EQ(logind_->waitForInhibitors(0), 0u) << static_cast<int>(end);
  }
}

TEST(PowerWithoutLogind, EveryCommandAnswersFalse) {
  PrivateBus emptyBus;  // a system bus on which nobody owns logind's name
  // Two kinds of failure: on the first bus the connection works but the logind name has no owner,
  // on the second the connection itself fails.
  const char *addresses[] = {emptyBus.address().c_str(), "unix:path=/nonexistent/bus/socket"};
  for (const char *address : addresses) {
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", address);
    AgentProcess a(AgentPath());
    // The requests go to one agent in this order, so the false after pm_deny also shows that a
    // denial that failed was not counted.
    for (const char *request : {"pm_deny", "pm_allow", "pm_reset", "pm_sleep", "pm_shutdown", "pm_restart"})
      EXPECT_EQ(a.request(request), "{\"res\":false}") << request << " on " << address;
    EXPECT_EQ(a.request("pm_reset"), "{\"res\":false}");
  }
}

// A system bus that takes the connection but never answers it.
TEST(PowerWithoutLogind, ASilentBusGivesFalse) {
  SilentSocket silent;
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str());
  AgentProcess a(AgentPath());
  EXPECT_EQ(a.request("pm_deny"), "{\"res\":false}");
  // A second request shows that the agent goes on answering after the first failure.
  EXPECT_EQ(a.request("pm_sleep"), "{\"res\":false}");
}

// A logind that takes the call but never answers must not hold the agent:
// the call times out and the command answers false.
TEST(PowerWithoutLogind, AStuckLogindGivesFalse) {
  PrivateBus bus;
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  // With async_callbacks, dbus-python sends no reply when the method returns, only when `ok` or
  // `err` is called. Inhibit calls neither, so the caller is left waiting.
  ChildProcess stuck({SYSTEM_PYTHON, "-c",
                      "import dbus, dbus.service, dbus.mainloop.glib\n"
                      "from gi.repository import GLib\n"
                      "dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)\n"
                      "bus = dbus.SystemBus()\n"
                      "name = dbus.service.BusName('org.freedesktop.login1', bus)\n"
                      "class M(dbus.service.Object):\n"
                      "  @dbus.service.method('org.freedesktop.login1.Manager', in_signature='ssss',\n"
                      "                       out_signature='h', async_callbacks=('ok', 'err'))\n"
                      "  def Inhibit(self, a, b, c, d, ok, err):\n"
                      "    pass\n"
                      "M(bus, '/org/freedesktop/login1')\n"
                      "GLib.MainLoop().run()\n"});
  // The agent may start only once the name is owned. Before that pm_deny would fail for want of an
  // owner, and the test would pass without ever reaching the timeout.
  ASSERT_TRUE(WaitUntil([&] { return bus.hasOwner("org.freedesktop.login1"); }));
  AgentProcess a(AgentPath());
  EXPECT_EQ(a.request("pm_deny"), "{\"res\":false}");
  EXPECT_EQ(a.request("pm_allow"), "{\"res\":false}");
}

}  // namespace
