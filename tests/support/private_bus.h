// Message buses of a test's own: a dbus-daemon on a socket in a private
// folder, and a socket that plays a bus that never answers.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "trovia/glib_ptr.h"
#include "support/temp_dir.h"

namespace trovia::test {

// A bus daemon on a socket in a private folder, given the body of its
// configuration (the <listen> element is added). Its address goes into
// DBUS_SESSION_BUS_ADDRESS or DBUS_SYSTEM_BUS_ADDRESS.
class BusDaemon {
 public:
  explicit BusDaemon(const std::string &config);
  ~BusDaemon();
  BusDaemon(const BusDaemon &) = delete;
  BusDaemon &operator=(const BusDaemon &) = delete;
  const std::string &address() const { return address_; }
  // Ends the daemon (its clients see the bus go away).
  void stop();

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// A bus where anyone may own any name and send anything (as a session
// bus), with a client connection of the test's own.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  const std::string &address() const { return daemon_.address(); }
  GDBusConnection *connection() const { return conn_.get(); }
  bool hasOwner(const char *name) const;
  void stop() { daemon_.stop(); }

 private:
  BusDaemon daemon_;
  trovia::GObjectPtr<GDBusConnection> conn_;
};

// A bus of the system type with the default policy of a system bus (nobody
// may own a name or call a method unless a policy says so) plus the
// policy file given; unprivileged accounts reach its socket.
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::string &policyFile);
  const std::string &address() const { return daemon_.address(); }

 private:
  BusDaemon daemon_;
};

// A Unix socket that takes connections but never reads or answers: a bus
// that hangs. Its address goes into DBUS_*_BUS_ADDRESS.
class SilentSocket {
 public:
  SilentSocket();
  ~SilentSocket();
  SilentSocket(const SilentSocket &) = delete;
  SilentSocket &operator=(const SilentSocket &) = delete;
  const std::string &address() const { return address_; }
  // Waits until a client has connected (its connection is then taken from
  // the backlog and held open, unanswered); whether one came in time.
  bool waitForCaller(int timeoutMs = kEventLimitMs);

 private:
  TempDir dir_;
  int fd_ = -1;
  std::vector<int> callers_;
  std::string address_;
};

}  // namespace trovia::test
