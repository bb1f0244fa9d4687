// Posting and observing distributed notifications on the session bus of
// the test run, with peers in other processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <vector>

#include "support/child_process.h"
#include "support/notify_catcher.h"
#include "support/private_bus.h"
#include "trovia/notify.h"

namespace {

using Catcher = trovia::test::NotificationCatcher;

GVariant *Info(int port, const char *who) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "port", g_variant_new_int32(port));
  g_variant_builder_add(&b, "{sv}", "who", g_variant_new_string(who));
  return g_variant_builder_end(&b);
}

TEST(Notify, PostReachesObserversOfThatNameOnly) {
  Catcher ready("com.trovia.test.ready"), other("com.trovia.test.other");
  trovia::Error error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.ready", Info(8080, "server"), &error)) << error.description;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.ready", nullptr, &error)) << error.description;
  const auto &got = ready.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "com.trovia.test.ready");
  gint32 port = 0;
  const char *who = nullptr;
  EXPECT_TRUE(g_variant_lookup(got[0].info.get(), "port", "i", &port));
  EXPECT_TRUE(g_variant_lookup(got[0].info.get(), "who", "&s", &who));
  EXPECT_EQ(port, 8080);
  EXPECT_STREQ(who, "server");
  EXPECT_EQ(g_variant_n_children(got[1].info.get()), 0u);
  EXPECT_TRUE(other.waitFor(0).empty());
}

TEST(Notify, NamesTravelUnchanged) {
  const std::string names[] = {
      "with \"quotes\", spaces, commas=equals",
      "back\\slash",
      "\xC3\xBC\x6E\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE5\x90\x8D\xE5\x89\x8D \xF0\x9F\x98\x80",
      "a",
      std::string(700, 'n'),
      std::string(889, 'l'),  // the longest name the bus lets anyone observe
  };
  for (const auto &name : names) {
    Catcher catcher(name);
    trovia::Error error;
    ASSERT_TRUE(trovia::PostNotification(name, nullptr, &error)) << error.description;
    const auto &got = catcher.waitFor(1);
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_EQ(got[0].name, name);
  }
}

TEST(Notify, RefusesNamesItCannotCarry) {
  const std::pair<std::string, std::string> table[] = {
      {"", "Notification name is empty"},
      {"it's", "Notification name must not contain an apostrophe"},
      {std::string("a\0b", 3), "Notification name holds a NUL character"},
      {"bad \xC3\x28 utf8", "Notification name is not valid UTF-8"},
  };
  for (const auto &[name, why] : table) {
    trovia::Error error;
    EXPECT_FALSE(trovia::PostNotification(name, nullptr, &error));
    EXPECT_EQ(error.description, why);
    error.description.clear();
    EXPECT_FALSE(trovia::NotificationObserver::Create(name, [](const std::string &, GVariant *) {}, &error));
    EXPECT_EQ(error.description, why);
  }
  // A name too long for a match rule can be posted but not observed.
  trovia::Error error;
  EXPECT_TRUE(trovia::PostNotification(std::string(890, 'l'), nullptr, &error)) << error.description;
  EXPECT_FALSE(trovia::NotificationObserver::Create(std::string(890, 'l'), [](const std::string &, GVariant *) {},
                                                    &error));
  EXPECT_EQ(error.description, "Notification name is too long to be observed (at most 889 bytes)");
  EXPECT_FALSE(trovia::PostNotification("com.trovia.x", g_variant_new_int32(3), &error));
  EXPECT_EQ(error.description, "Notification user information must be a dictionary");
}

TEST(Notify, DroppedObserverHearsNothingMore) {
  Catcher catcher("com.trovia.test.drop");
  trovia::Error error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.drop", nullptr, &error));
  ASSERT_EQ(catcher.waitFor(1).size(), 1u);
  catcher.drop();
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.drop", nullptr, &error));
  // The post went out after the unsubscription, on the same connection:
  // anything still delivered arrives before the round trip's answer.
  EXPECT_EQ(catcher.waitFor(1).size(), 1u);
}

// Runs the peer program; its exit status (-1 when it did not exit) and
// what it printed.
struct PeerResult {
  int status;
  std::string output;
};
PeerResult RunPeer(std::vector<std::string> args, const trovia::test::ChildProcess::Env &env = {}) {
  args.insert(args.begin(), NOTIFY_PEER);
  trovia::test::RunResult run = trovia::test::RunCommand(args, env);
  return {WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.output};
}

// A poster that exits right after posting loses nothing: the transport
// flushes before it returns.
TEST(Notify, PosterThatExitsAtOnceLosesNothing) {
  Catcher catcher("com.trovia.test.burst");
  for (int round = 0; round < 20; ++round) ASSERT_EQ(RunPeer({"post", "5", "com.trovia.test.burst"}).status, 0);
  const auto &got = catcher.waitFor(100);
  ASSERT_EQ(got.size(), 100u);
  for (size_t i = 0; i < got.size(); ++i) {
    gint32 index = -1;
    EXPECT_TRUE(g_variant_lookup(got[i].info.get(), "index", "i", &index));
    EXPECT_EQ(index, static_cast<gint32>(i % 5));
  }
}

TEST(Notify, NoSessionBusFailsFastWithAReason) {
  const trovia::test::ChildProcess::Env noBus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/trovia/bus"}};
  PeerResult post = RunPeer({"post", "1", "com.trovia.test.nobus"}, noBus);
  PeerResult observe = RunPeer({"observe", "com.trovia.test.nobus"}, noBus);
  EXPECT_EQ(post.status, 2);
  EXPECT_TRUE(post.output.starts_with("No session bus: ")) << post.output;
  EXPECT_EQ(observe.status, 2);
  EXPECT_TRUE(observe.output.starts_with("No session bus: ")) << observe.output;
}

// When the session bus goes away, an observing program goes on running (a
// bus connection would otherwise end it with SIGTERM).
TEST(Notify, ObserverOutlivesTheBus) {
  trovia::test::PrivateBus bus;
  trovia::test::ChildProcess peer({NOTIFY_PEER, "observe", "com.trovia.test.lost"},
                                  {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}},
                                  trovia::test::ChildProcess::Output::Read, trovia::test::ChildProcess::Input::Pipe);
  ASSERT_EQ(peer.nextLine().value_or("<nothing>"), "ready");

  bus.stop();
  // The peer posts once the bus is gone: its answer shows that it has met
  // the closed connection, and it must still be running after that.
  ASSERT_TRUE(peer.write("com.trovia.test.lost\n"));
  std::string answer = peer.nextLine().value_or("<nothing>");
  EXPECT_TRUE(answer.starts_with("No session bus: ") || answer.starts_with("Notification not posted: ")) << answer;
  EXPECT_EQ(peer.wait(0), -1) << "the observer ended with the bus";
}

}  // namespace
