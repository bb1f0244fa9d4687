/*
 * Runs an agent as a child process with its three standard streams on pipes, and exchanges single
 * lines with it. The constructor forks and normally consumes the ready line, so that later replies
 * line up with requests. The exit status is collected once and cached, and every way of ending
 * shares that flag.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace trovia::test {

std::string AgentPath() {
  const char *p = std::getenv("TROVIA_AGENT");
  if (p && *p) return p;
  return TROVIA_AGENT_PATH;
}

AgentProcess::AgentProcess(const std::string &executable, std::vector<std::string> args, bool expectReady) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the pipe ends out of the started program; dup2() clears the flag on the
  // copies at 0, 1 and 2.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The agent starts as it would in use: with the default reaction to a
    // broken pipe, whatever this process does about it.
    signal(SIGPIPE, SIG_DFL);
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(executable.c_str()));
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(executable.c_str(), argv.data());
    // _exit() skips the exit handlers and buffered output copied from the test process.
    _exit(127);
  }
  // The child's ends must be closed here, or the agent's exit would never show as end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_.adopt(outPipe[0]);
  err_ = errPipe[0];
  // Non-blocking, so standardError() can drain what is there and return while the agent still
  // runs.
  fcntl(err_, F_SETFL, O_NONBLOCK);
  // Writing to an agent that has gone then fails with an error, which writeRaw() throws, instead
  // of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  if (expectReady) ready_ = readLine();
}

AgentProcess::~AgentProcess() {
  if (in_ >= 0) close(in_);
  // Once collected, the process number may belong to another process, so it must not be signalled.
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (err_ >= 0) close(err_);
}

void AgentProcess::writeRaw(const std::string &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write to agent failed");
    }
    // A pipe may take only part of the bytes; the loop goes on from there.
    done += static_cast<size_t>(n);
  }
}

std::string AgentProcess::request(const std::string &line) {
  writeRaw(line + "\n");
  return readLine();
}

std::string AgentProcess::readLine(bool *ok, int timeoutMs) {
  std::string line;
  switch (out_.next(&line, timeoutMs)) {
    case LineReader::Result::Line:
      if (ok) *ok = true;
      return line;
    case LineReader::Result::End:
      if (ok) *ok = false;
      return {};
    case LineReader::Result::Timeout:
      break;
  }
  throw std::runtime_error("timed out waiting for the agent's reply");
}

void AgentProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void AgentProcess::closeOutput() { out_.close(); }

int AgentProcess::wait() {
  if (!waited_) {
    // An agent reading until end of input would otherwise never finish, and this wait has no time
    // limit.
    closeInput();
    waitpid(pid_, &status_, 0);
    waited_ = true;
  }
  return status_;
}

int AgentProcess::waitForExit(int timeoutMs) {
  if (waited_) return status_;
  if (WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, std::chrono::milliseconds(timeoutMs))) {
    waited_ = true;
    return status_;
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  waited_ = true;
  // Cached like a real status, so later calls also return -1.
  status_ = -1;
  return status_;
}

std::string AgentProcess::standardError() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(err_, buf, sizeof buf);
    // Stops at end of file or when nothing is waiting; errBuf_ keeps the text of earlier calls.
    if (n <= 0) break;
    errBuf_.append(buf, static_cast<size_t>(n));
  }
  return errBuf_;
}

}  // namespace trovia::test
