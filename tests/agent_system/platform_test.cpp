// The platform layer the commands stand on: bus connections with time
// limits, the bundle and its Info.ini, the process list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/agent_process.h"
#include "support/wait.h"
#include "sys_support.h"
#include "trovia/bundle.h"
#include "trovia/bus.h"
#include "trovia/procs.h"

using namespace trovia::test;
namespace bus = trovia::bus;
namespace fs = std::filesystem;

namespace {

// --- bus ---------------------------------------------------------------

TEST(Bus, ASilentBusIsGivenUpWithTheReason) {
  SilentSocket silent;
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str());
  trovia::Error error;
  EXPECT_FALSE(bus::Connect(bus::BusType::System, &error));
  EXPECT_EQ(error.description, "No system bus: no answer within 3 seconds");

  // The caller's cancellable ends the wait too, from another thread, once
  // the attempt is waiting on a bus of its own.
  SilentSocket waiting;
  ScopedEnv waitingEnv("DBUS_SYSTEM_BUS_ADDRESS", waiting.address().c_str());
  trovia::GObjectPtr<GCancellable> cancel(g_cancellable_new());
  std::thread canceller([&] {
    EXPECT_TRUE(waiting.waitForCaller(kEventLimitMs));
    g_cancellable_cancel(cancel.get());
  });
  EXPECT_FALSE(bus::Connect(bus::BusType::System, &error, cancel.get()));
  canceller.join();
  EXPECT_TRUE(error.description.starts_with("No system bus: ")) << error.description;
  EXPECT_EQ(error.description.find("no answer within"), std::string::npos) << error.description;
}

TEST(Bus, CallsAnswerOrSayWhyNot) {
  PrivateBus privateBus;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", privateBus.address().c_str());
  trovia::Error error;
  bus::Connection c = bus::Connect(bus::BusType::Session, &error);
  ASSERT_TRUE(c) << error.description;
  const bus::Method getId = {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"};
  trovia::GVariantPtr id = bus::Call(c.get(), getId, nullptr, G_VARIANT_TYPE("(s)"), &error);
  EXPECT_TRUE(id) << error.description;

  const struct {
    bus::Method method;
    const GVariantType *replyType;
    const char *error;  // the start of the reason given
  } failures[] = {
      {{"com.trovia.nobody", "/", "com.trovia.Nobody", "Hello"}, nullptr, "The name"},
      {getId, G_VARIANT_TYPE("(u)"), "Method"},  // a reply of another type
  };
  for (const auto &f : failures) {
    error.description.clear();
    EXPECT_FALSE(bus::Call(c.get(), f.method, nullptr, f.replyType, &error)) << f.error;
    EXPECT_TRUE(error.description.starts_with(f.error)) << error.description;
    // A remote error's own text, without the D-Bus error name.
    EXPECT_EQ(error.description.find("GDBus.Error:"), std::string::npos) << error.description;
  }
}

TEST(Bus, TheSharedConnectionIsMadeAgainOnceTheBusIsGone) {
  auto first = std::make_unique<PrivateBus>();
  trovia::Error error;
  {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", first->address().c_str());
    auto a = bus::Shared(bus::BusType::Session, &error);
    auto b = bus::Shared(bus::BusType::Session, &error);
    ASSERT_TRUE(a) << error.description;
    EXPECT_EQ(a.get(), b.get());
  }
  first.reset();
  PrivateBus second;
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", second.address().c_str());
  trovia::GObjectPtr<GDBusConnection> now;
  // The loss is noticed by the connection's own thread, a moment later.
  WaitUntil([&] {
    now = bus::Shared(bus::BusType::Session, &error);
    return now && !g_dbus_connection_is_closed(now.get());
  });
  ASSERT_TRUE(now) << error.description;
  EXPECT_FALSE(g_dbus_connection_is_closed(now.get()));
  EXPECT_TRUE(bus::Flush(now.get(), &error)) << error.description;
}

// The agent's bus commands against a bus that never answers: each answers
// in its own way, and the agent goes on answering.
TEST(Bus, ASilentBusHoldsNoAgentCommand) {
  SilentSocket silent;
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", silent.address().c_str());
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", silent.address().c_str());
  AgentProcess agent(AgentPath());
  auto ask = [&](const std::string &line) {
    agent.writeRaw(line + "\n");
    return agent.readLine(nullptr, kEventLimitMs);
  };
  // The helper command reports delivery problems only in the log.
  EXPECT_EQ(ask("helper?name=setRunUser&userName=nobody"), "{\"res\":true}");
  EXPECT_NE(agent.standardError().find("No system bus: no answer within"), std::string::npos)
      << agent.standardError();
  EXPECT_EQ(ask("broadcast?name=com.trovia.ready"),
            "{\"err\":\"No session bus: no answer within 3 seconds\"}");
  EXPECT_EQ(ask("pm_deny"), "{\"res\":false}");
  EXPECT_EQ(ask("{\"name\":\"help\"}").rfind("{\"res\":{", 0), 0u);
}

// --- bundle ------------------------------------------------------------

TEST(Bundle, FoundOnlyAroundContentsExecutables) {
  const std::pair<const char *, const char *> cases[] = {
      {"/opt/Trovia/Contents/Executables/TroviaAgent", "/opt/Trovia"},
      {"/a b/Tr\xC3\xB6via/Contents/Executables/x", "/a b/Tr\xC3\xB6via"},
      {"/usr/bin/TroviaAgent", ""},
      {"/Contents/Executables/TroviaAgent", ""},
      {"/opt/Trovia/Contents/Executables/sub/TroviaAgent", ""},
      {"/opt/Trovia/Contents/MyExecutables/TroviaAgent", ""},
      {"TroviaAgent", ""},
  };
  for (const auto &[exe, bundle] : cases) EXPECT_EQ(trovia::bundle::BundleOfExecutable(exe), bundle) << exe;
  // This test program does not run from a bundle.
  EXPECT_EQ(trovia::bundle::RunningBundlePath(), "");
}

TEST(Bundle, InfoKeysAreReadWithTheIniRules) {
  TempDir dir;
  std::string bundle = dir.file("Tr\xC3\xB6via");
  fs::create_directories(bundle + "/Contents");
  std::ofstream(bundle + "/Contents/Info.ini")
      << "[Bundle]\r\nCFBundleIdentifier = com.trovia.test \r\nCFBundleName=Trovia\r\n; CFBundleVersion=9\r\n";
  EXPECT_EQ(trovia::bundle::InfoValue(bundle, trovia::bundle::kIdentifier), "com.trovia.test");
  EXPECT_EQ(trovia::bundle::InfoValue(bundle + "/", trovia::bundle::kName), "Trovia");
  EXPECT_EQ(trovia::bundle::InfoValue(bundle, trovia::bundle::kVersion), "");

  trovia::Error error;
  EXPECT_FALSE(trovia::bundle::ReadInfo(dir.file("missing"), &error));
  EXPECT_NE(error.description.find("Info.ini"), std::string::npos) << error.description;
  // No bundle is not the working folder.
  fs::path here = fs::current_path();
  fs::current_path(bundle);
  EXPECT_FALSE(trovia::bundle::ReadInfo("", &error));
  EXPECT_EQ(trovia::bundle::InfoValue("", trovia::bundle::kName), "");
  fs::current_path(here);
}

// --- processes -------------------------------------------------------------

TEST(Procs, FindsByTheWholeExecutableNameAndOwner) {
  TempDir dir;
  // Longer than the kernel's 15-byte command name.
  const std::string name = "trovia-process-lookup-sleeper";
  fs::copy_file("/bin/sleep", dir.file(name));
  fs::permissions(dir.file(name), fs::perms::owner_all);
  ChildProcess first({dir.file(name), "30"});
  ChildProcess second({dir.file(name), "30"});
  pid_t lowest = std::min(first.pid(), second.pid());  // both run the copy by now

  using trovia::procs::Filter;
  EXPECT_EQ(trovia::procs::FindProcess(name), lowest);
  EXPECT_EQ(trovia::procs::FindProcess(name, Filter{getuid()}), lowest);
  EXPECT_EQ(trovia::procs::FindProcess(name, Filter{getuid() + 4242}), 0);
  EXPECT_EQ(trovia::procs::FindProcess(name.substr(0, 15)), 0);
  EXPECT_EQ(trovia::procs::FindProcess("trovia-no-such-program"), 0);
  EXPECT_EQ(trovia::procs::FindProcess(""), 0);
  EXPECT_EQ(trovia::procs::ProcessName(getpid()), "agent_system_tests");
  EXPECT_EQ(trovia::procs::ProcessName(-1), "");

  auto mine = trovia::procs::ListProcesses(Filter{getuid()});
  EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end(), [](auto &a, auto &b) { return a.pid < b.pid; }));
  size_t copies = 0;
  for (const auto &p : mine) copies += p.name == name;
  EXPECT_EQ(copies, 2u);
  EXPECT_TRUE(trovia::procs::ListProcesses(Filter{getuid() + 4242}).empty());
}

}  // namespace
