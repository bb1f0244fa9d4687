/*
 * Writes a configuration into a private folder, runs dbus-daemon on it as a child process and
 * hands out the address the daemon prints. PrivateBus and PrivateSystemBus each wrap one such
 * daemon and differ in the policy they pass; the first also opens a client connection, which
 * hasOwner() asks through. SilentSocket needs no daemon: it listens and leaves its callers
 * waiting. Failed setup throws std::runtime_error from the constructor.
 */
#include "support/private_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace trovia::test {

// Blocks until the daemon has printed its address, so a client can connect as soon as the
// constructor returns. mkdtemp() makes the folder with mode 0700, hence the chmod.
BusDaemon::BusDaemon(const std::string &config) {
  // Unprivileged clients (tests that play another account) must reach the
  // socket.
  chmod(dir_.path().c_str(), 0755);
  std::string path = dir_.write("bus.conf",
                                "<busconfig>\n  <listen>unix:path=" + dir_.file("bus_socket") + "</listen>\n" +
                                    config + "</busconfig>\n");
  // --nofork keeps the daemon itself as the child, so that stop() signals the right process;
  // --print-address=1 sends the address to standard output.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + path, "--nofork", "--print-address=1"});
  // The first line that looks like an address; the bus may log other lines.
  for (;;) {
    std::optional<std::string> line = daemon_->nextLine();
    if (!line) throw std::runtime_error("dbus-daemon did not start: " + daemon_->output());
    // rfind() from position 0 is a prefix test: a log line with "unix:" further in does not count.
    if (line->rfind("unix:", 0) == 0) {
      address_ = *line;
      break;
    }
  }
}

BusDaemon::~BusDaemon() { stop(); }

void BusDaemon::stop() {
  // The reset makes a second call do nothing, so a test may stop the bus before the destructor
  // does.
  if (daemon_) daemon_->stop(SIGTERM);
  daemon_.reset();
}

PrivateBus::PrivateBus()
    : daemon_("  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow receive_sender=\"*\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n") {
  GError *raw = nullptr;
  // A connection apart from the shared one of g_bus_get(), so it does not end the process when the
  // bus goes away. The second flag makes GDBus send the Hello that the daemon expects first.
  conn_.reset(g_dbus_connection_new_for_address_sync(
      address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  trovia::GErrorPtr error(raw);
  if (!conn_) {
    throw std::runtime_error(std::string("cannot connect to the private bus: ") + trovia::GErrorText(error.get(), "?"));
  }
}

// Runs before the members are destroyed, so the connection closes ahead of the daemon's end.
// Errors are ignored, since stop() may have ended the bus already.
PrivateBus::~PrivateBus() { g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr); }

// False also stands for a call that failed, such as one made after stop().
bool PrivateBus::hasOwner(const char *name) const {
  trovia::GVariantPtr r(g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kEventLimitMs,
                                                    nullptr, nullptr));
  if (!r) return false;
  // g_variant_get() writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean has = FALSE;
  g_variant_get(r.get(), "(b)", &has);
  return has;
}

// Among rules of the same context the last match decides, so the policy file comes last: what it
// allows overrides the denials above it.
PrivateSystemBus::PrivateSystemBus(const std::string &policyFile)
    : daemon_("  <type>system</type>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <deny own=\"*\"/>\n"
              "    <deny send_type=\"method_call\"/>\n"
              "    <allow send_type=\"signal\"/>\n"
              "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
              "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
              "    <allow receive_type=\"method_call\"/>\n"
              "    <allow receive_type=\"method_return\"/>\n"
              "    <allow receive_type=\"error\"/>\n"
              "    <allow receive_type=\"signal\"/>\n"
              "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
              "    <allow send_destination=\"org.freedesktop.DBus\""
              " send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
              "  </policy>\n"
              "  <include>" +
              policyFile + "</include>\n") {}

SilentSocket::SilentSocket() {
  std::string path = dir_.file("silent");
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero: with the 108 bytes of Linux, a path of 107 characters
  // fits and one of 108 throws.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The backlog completes connections without accept(): they wait unanswered.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0)
    throw std::runtime_error(std::string("cannot make a silent socket: ") + std::strerror(errno));
  address_ = "unix:path=" + path;
}

SilentSocket::~SilentSocket() {
  for (int fd : callers_) close(fd);
  if (fd_ >= 0) close(fd_);
}

bool SilentSocket::waitForCaller(int timeoutMs) {
  struct pollfd pfd = {fd_, POLLIN, 0};
  int r;
  // A signal is not taken for a timeout: the wait starts over with the full timeoutMs.
  while ((r = poll(&pfd, 1, timeoutMs)) < 0 && errno == EINTR) {
  }
  if (r <= 0) return false;
  // Takes one connection per call, so a second call waits for another client.
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  callers_.push_back(fd);
  return true;
}

}  // namespace trovia::test
