// Helpers for the system command tests: replies as values, environment
// changes for child agents, child programs, a private bus with a mocked
// logind on it.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/tr_value.h"
#include "support/temp_dir.h"

namespace trovia::test {

// The "res" member of a reply line; fails the test on an error reply.
TRValue ResultOf(const std::string &reply);
// The parsed reply line.
TRValue ParseJson(const std::string &text);

// Sets (or, with null, removes) an environment variable for the scope, so
// that agents started meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs a program to its end; its exit status, or -1.
int RunProgram(const std::vector<std::string> &argv);

// A child process killed and reaped when the object goes.
class ChildProcess {
 public:
  // Starts argv; with `stdoutPipe`, standard output can be read back.
  explicit ChildProcess(const std::vector<std::string> &argv, bool stdoutPipe = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;
  pid_t pid() const { return pid_; }
  std::string readLine(int timeoutMs = 20000);
  // Kills the process (if still running) and reaps it.
  void stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A private message bus (dbus-daemon) with an allow-all policy, and a client
// connection to it.
class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();
  const std::string &address() const { return address_; }
  GDBusConnection *connection() const { return conn_; }
  bool hasOwner(const char *name) const;
  // Stops the bus daemon.
  void stop() { daemon_.reset(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
  GDBusConnection *conn_ = nullptr;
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

 private:
  TempDir dir_;
  int fd_ = -1;
  std::string address_;
};

struct Inhibitor {
  std::string what, who, why, mode;
};
struct MockCall {
  std::string method;
  TRValue::Array args;  // booleans and strings only
};

// systemd-logind mocked by python-dbusmock's logind template on `bus`.
class LogindMock {
 public:
  explicit LogindMock(const PrivateBus &bus);
  ~LogindMock();
  std::vector<Inhibitor> inhibitors() const;
  // Waits (briefly) until the mock holds `count` inhibitors; returns the
  // number it holds.
  size_t waitForInhibitors(size_t count) const;
  std::vector<MockCall> calls() const;
  void clearCalls() const;

 private:
  const PrivateBus &bus_;
  std::unique_ptr<ChildProcess> mock_;
};

}  // namespace trovia::test
