// Posting and observing distributed notifications on the session bus of
// the test run, with peers in other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "support/temp_dir.h"
#include "trovia/notify.h"

namespace {

struct Received {
  std::string name;
  GVariant *info;  // owned
};

class Catcher {
 public:
  explicit Catcher(const std::string &name) {
    std::string error;
    observer_ = trovia::NotificationObserver::Create(
        name, [this](const std::string &n, GVariant *info) { got_.push_back({n, g_variant_ref(info)}); }, &error);
    EXPECT_TRUE(observer_) << error;
  }
  ~Catcher() {
    for (auto &r : got_) g_variant_unref(r.info);
  }
  const std::vector<Received> &waitFor(size_t count, int settleMs = 50) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got_.size() < count && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(settleMs);
    while (std::chrono::steady_clock::now() < settle) g_main_context_iteration(nullptr, FALSE);
    return got_;
  }
  void drop() { observer_.reset(); }

 private:
  std::unique_ptr<trovia::NotificationObserver> observer_;
  std::vector<Received> got_;
};

GVariant *Info(int port, const char *who) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "port", g_variant_new_int32(port));
  g_variant_builder_add(&b, "{sv}", "who", g_variant_new_string(who));
  return g_variant_builder_end(&b);
}

TEST(Notify, PostReachesObserversOfThatNameOnly) {
  Catcher ready("com.trovia.test.ready"), other("com.trovia.test.other");
  std::string error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.ready", Info(8080, "server"), &error)) << error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.ready", nullptr, &error)) << error;
  const auto &got = ready.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "com.trovia.test.ready");
  gint32 port = 0;
  const char *who = nullptr;
  EXPECT_TRUE(g_variant_lookup(got[0].info, "port", "i", &port));
  EXPECT_TRUE(g_variant_lookup(got[0].info, "who", "&s", &who));
  EXPECT_EQ(port, 8080);
  EXPECT_STREQ(who, "server");
  EXPECT_EQ(g_variant_n_children(got[1].info), 0u);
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
    std::string error;
    ASSERT_TRUE(trovia::PostNotification(name, nullptr, &error)) << error;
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
    std::string error;
    EXPECT_FALSE(trovia::PostNotification(name, nullptr, &error));
    EXPECT_EQ(error, why);
    error.clear();
    EXPECT_FALSE(trovia::NotificationObserver::Create(name, [](const std::string &, GVariant *) {}, &error));
    EXPECT_EQ(error, why);
  }
  // A name too long for a match rule can be posted but not observed.
  std::string error;
  EXPECT_TRUE(trovia::PostNotification(std::string(890, 'l'), nullptr, &error)) << error;
  EXPECT_FALSE(trovia::NotificationObserver::Create(std::string(890, 'l'), [](const std::string &, GVariant *) {},
                                                    &error));
  EXPECT_EQ(error, "Notification name is too long to be observed (at most 889 bytes)");
  EXPECT_FALSE(trovia::PostNotification("com.trovia.x", g_variant_new_int32(3), &error));
  EXPECT_EQ(error, "Notification user information must be a dictionary");
}

TEST(Notify, DroppedObserverHearsNothingMore) {
  Catcher catcher("com.trovia.test.drop");
  std::string error;
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.drop", nullptr, &error));
  ASSERT_EQ(catcher.waitFor(1).size(), 1u);
  catcher.drop();
  ASSERT_TRUE(trovia::PostNotification("com.trovia.test.drop", nullptr, &error));
  EXPECT_EQ(catcher.waitFor(1, 300).size(), 1u);
}

// Runs the peer program; its exit status and what it printed.
struct PeerResult {
  int status;
  std::string output;
};
PeerResult RunPeer(const std::vector<std::string> &args) {
  int out[2];
  EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char *> argv{const_cast<char *>(NOTIFY_PEER)};
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(NOTIFY_PEER, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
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
    EXPECT_TRUE(g_variant_lookup(got[i].info, "index", "i", &index));
    EXPECT_EQ(index, static_cast<gint32>(i % 5));
  }
}

TEST(Notify, NoSessionBusFailsFastWithAReason) {
  const char *old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/trovia/bus", 1);
  PeerResult post = RunPeer({"post", "1", "com.trovia.test.nobus"});
  PeerResult observe = RunPeer({"observe", "com.trovia.test.nobus"});
  if (old)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  EXPECT_EQ(post.status, 2);
  EXPECT_TRUE(post.output.starts_with("No session bus: ")) << post.output;
  EXPECT_EQ(observe.status, 2);
  EXPECT_TRUE(observe.output.starts_with("No session bus: ")) << observe.output;
}

// When the session bus goes away, an observing program goes on running (a
// bus connection would otherwise end it with SIGTERM).
TEST(Notify, ObserverOutlivesTheBus) {
  trovia::test::TempDir dir;
  std::string conf = dir.write("bus.conf",
                               "<busconfig><listen>unix:path=" + dir.file("socket") +
                                   "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                   "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                   "<allow receive_sender=\"*\"/>"
                                   "</policy></busconfig>");
  int addr[2];
  ASSERT_EQ(pipe2(addr, O_CLOEXEC), 0);
  pid_t bus = fork();
  if (bus == 0) {
    dup2(addr[1], 1);
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", ("--config-file=" + conf).c_str(), "--print-address=1",
          nullptr);
    _exit(127);
  }
  close(addr[1]);
  std::string address;
  char c;
  while (read(addr[0], &c, 1) == 1 && c != '\n') address += c;
  close(addr[0]);
  ASSERT_FALSE(address.empty());

  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t peer = fork();
  if (peer == 0) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    dup2(out[1], 1);
    execl(NOTIFY_PEER, NOTIFY_PEER, "observe", "com.trovia.test.lost", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  struct pollfd pfd = {out[0], POLLIN, 0};
  while (poll(&pfd, 1, 10000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, "ready");

  kill(bus, SIGTERM);
  waitpid(bus, nullptr, 0);
  g_usleep(500 * 1000);
  int status = 0;
  EXPECT_EQ(waitpid(peer, &status, WNOHANG), 0) << "the observer ended with the bus";
  kill(peer, SIGKILL);
  waitpid(peer, nullptr, 0);
  close(out[0]);
}

}  // namespace
