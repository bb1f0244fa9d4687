// Real parts for the helper daemon's tests: a private system-like D-Bus, and
// child processes whose log lines can be awaited one by one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace trovia::test {

// A child process with standard output and standard error read together.
// `env` entries are added to (or replace) the test's own environment.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string> &argv,
                        const std::vector<std::pair<std::string, std::string>> &env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // The next line not yet handed out; none when the process closed its
  // output or nothing came within the time.
  std::optional<std::string> nextLine(int timeoutMs = 20000);
  // Skips lines up to and including the first one that contains `text`.
  bool waitForLine(std::string_view text, int timeoutMs = 20000);
  // Sends `sig` and waits; the raw wait status.
  int stop(int sig);
  // Waits for the end; the raw wait status, or -1 when it did not end in time.
  int wait(int timeoutMs = 20000);
  // Everything it wrote, once it has ended.
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  bool fill(int timeoutMs);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::string all_;
  bool eof_ = false;
  bool waited_ = false;
  int status_ = 0;
};

struct RunResult {
  int status;  // raw wait status
  std::string output;
};
RunResult RunCommand(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env = {});

// The argument vector prefix that runs a program as `user` (and `group`)
// with no supplementary groups.
std::vector<std::string> AsUser(const std::string &user, const std::string &group,
                                std::vector<std::string> argv);

// A dbus-daemon of the system type on a socket in a private folder, with
// the default policy of a system bus plus the given policy file.
class PrivateSystemBus {
 public:
  explicit PrivateSystemBus(const std::string &policyFile);
  ~PrivateSystemBus();
  const std::string &address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

// Sets an environment variable for as long as the object lives.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const std::string &value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// An account other than root whose home folder exists and whose name the
// daemon accepts, for the cases that store a run user.
struct HomeAccount {
  std::string name;
  std::string group;
  uid_t uid;
};
std::optional<HomeAccount> FindAccountWithHome();

std::string ReadFile(const std::string &path);

// Empty when `path` and every folder above it belong to root and nobody
// else may write to them, as the helper's installer demands of a bundle;
// otherwise the first path at fault. A build folder below one that others
// can write to (a checkout in /tmp) cannot install the helper.
std::string NotRootOnly(const std::string &path);

}  // namespace trovia::test
