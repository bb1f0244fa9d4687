// A real TroviaAgent child process driven over pipes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/wait.h"

namespace trovia::test {

class AgentProcess {
 public:
  // Starts `executable` with `args` and, unless told not to, reads the
  // ready line.
  explicit AgentProcess(const std::string &executable, std::vector<std::string> args = {},
                        bool expectReady = true);
  ~AgentProcess();
  AgentProcess(const AgentProcess &) = delete;
  AgentProcess &operator=(const AgentProcess &) = delete;

  // Sends one line (a line feed is added) and returns the reply line.
  std::string request(const std::string &line);
  void writeRaw(const std::string &bytes);
  // Reads one line from standard output; empty string and `ok` false at end.
  std::string readLine(bool *ok = nullptr, int timeoutMs = kEventLimitMs);
  void closeInput();
  // Closes the reading end of the agent's standard output: its next reply
  // meets a closed pipe.
  void closeOutput();
  // Waits for the process; returns the raw wait status.
  int wait();
  // Waits, with standard input left open, until the process ends on its
  // own; the raw wait status, or -1 when it is still running after
  // `timeoutMs` (it is then killed).
  int waitForExit(int timeoutMs = kEventLimitMs);
  // Everything written to standard error so far (after wait: everything).
  std::string standardError();
  pid_t pid() const { return pid_; }
  const std::string &readyLine() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, err_ = -1;
  LineReader out_;
  std::string errBuf_, ready_;
  bool waited_ = false;
  int status_ = 0;
};

// The path of the built agent (set by the build).
std::string AgentPath();

}  // namespace trovia::test
