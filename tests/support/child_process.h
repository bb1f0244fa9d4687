// Child processes for tests: started from a full argument vector, read
// line by line with time limits, and never left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wait.h"

namespace trovia::test {

// Reads lines from a descriptor it owns (and closes), waiting at most a
// given time for each.
class LineReader {
 public:
  explicit LineReader(int fd = -1) : fd_(fd) {}
  ~LineReader() { close(); }
  LineReader(const LineReader &) = delete;
  LineReader &operator=(const LineReader &) = delete;

  enum class Result { Line, End, Timeout };
  // The next whole line (without its line feed) in `line`.
  Result next(std::string *line, int timeoutMs = kEventLimitMs);
  // Reads what arrives within `timeoutMs`; false at the end or when nothing
  // came.
  bool fill(int timeoutMs);
  // Everything read so far, lines handed out included.
  const std::string &all() const { return all_; }
  bool ended() const { return ended_; }
  // Reads from `fd` from now on (the old descriptor is closed).
  void adopt(int fd);
  void close();

 private:
  int fd_;
  std::string pending_, all_;
  bool ended_ = false;
};

// A child process. Standard input is /dev/null or a pipe the test writes
// to; standard output and error are read together through this object, or
// left to the test's own. The
// constructor returns once the child runs the new program (or failed to
// start it), so nobody guesses how long an exec takes. The destructor kills
// (SIGKILL) and reaps a child that still runs.
class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  enum class Output { Read, Inherit };
  enum class Input { Null, Pipe };

  // `env` entries are added to (or replace) the test's own environment;
  // argv[0] is looked up in PATH.
  explicit ChildProcess(const std::vector<std::string> &argv, const Env &env = {}, Output output = Output::Read,
                        Input input = Input::Null);
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // The next line not yet handed out; none when the process closed its
  // output or nothing came within the time.
  std::optional<std::string> nextLine(int timeoutMs = kEventLimitMs);
  // Skips lines up to and including the first one that contains `text`.
  bool waitForLine(std::string_view text, int timeoutMs = kEventLimitMs);
  // With Input::Pipe: writes `text` to its standard input; false when it
  // cannot (the child closed its end).
  bool write(std::string_view text);
  // Sends `sig` and waits; the raw wait status.
  int stop(int sig = SIGTERM);
  // Waits for the end; the raw wait status, or -1 when it did not end in time.
  int wait(int timeoutMs = kEventLimitMs);
  // Everything it wrote, once it has ended (waits for the end of its output).
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  LineReader out_;
  bool waited_ = false;
  int status_ = 0;
};

struct RunResult {
  int status;  // raw wait status
  std::string output;
};
// Runs a program to its end; its status and what it wrote.
RunResult RunCommand(const std::vector<std::string> &argv, const ChildProcess::Env &env = {});

// The argument vector that runs `argv` as `user` (and `group`) with no
// supplementary groups.
std::vector<std::string> AsUser(const std::string &user, const std::string &group, std::vector<std::string> argv);

}  // namespace trovia::test
