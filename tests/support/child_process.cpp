/*
 * Starts programs and follows their output under time limits. LineReader::fill appends each chunk
 * to the unread text and to a full copy; next() cuts lines from the first, and output() returns
 * the second. The ChildProcess constructor forks and waits for the exec, and wait() reaps the
 * child while it keeps draining the pipe. After that waited_ blocks further signals, since the
 * system may reuse the process id.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace trovia::test {

bool LineReader::fill(int timeoutMs) {
  if (ended_ || fd_ < 0) return false;
  struct pollfd pfd = {fd_, POLLIN, 0};
  int r;
  do r = poll(&pfd, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  // A hangup also makes poll return above zero, so a closed pipe goes on to read, which reports
  // the end.
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n;
  do n = read(fd_, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  pending_.append(buf, static_cast<size_t>(n));
  all_.append(buf, static_cast<size_t>(n));
  return true;
}

// A buffered line is returned before the clock is checked, even with a zero timeout. Text after
// the last line feed is not handed out as a line: if "ab" follows it when the output ends, the
// result is End and "ab" shows only in all().
LineReader::Result LineReader::next(std::string *line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return Result::Line;
    }
    if (ended_ || fd_ < 0) return Result::End;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left truncates to 0 and counts as a timeout. A negative value must
    // not reach poll, which would then wait without limit.
    if (left.count() <= 0) return Result::Timeout;
    fill(static_cast<int>(left.count()));
  }
}

void LineReader::adopt(int fd) {
  close();
  fd_ = fd;
  pending_.clear();
  all_.clear();
  ended_ = false;
}

void LineReader::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const Env &env, Output output, Input input) {
  // Everything the child needs is prepared before fork: the test process
  // may have threads, so the child must not allocate.
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: an entry for HOME must not drop HOMEPAGE=x.
    for (const auto &[name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto &[name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char *> envp;
  // Pointers are taken only once envText is complete, because a later push_back could move the
  // strings.
  for (auto &e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, started[2];
  if (input == Input::Pipe && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // A child that closed its input shows as a failed write, not a signal.
  if (input == Input::Pipe) signal(SIGPIPE, SIG_IGN);
  if (output == Output::Read && pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Copies made by dup2 do not carry close-on-exec, so 0, 1 and 2 survive the exec while the
    // pipe ends themselves close.
    dup2(inPipe[0] >= 0 ? inPipe[0] : open("/dev/null", O_RDONLY), 0);
    if (outPipe[1] >= 0) {
      dup2(outPipe[1], 1);
      dup2(outPipe[1], 2);
    }
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  in_ = inPipe[1];
  // While the parent held this write end, reading the output would never reach its end.
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  ::close(started[1]);
  // The child's end closes at its exec.
  char c;
  while (read(started[0], &c, 1) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  out_.adopt(outPipe[0]);
}

ChildProcess::~ChildProcess() {
  if (in_ >= 0) ::close(in_);
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> ChildProcess::nextLine(int timeoutMs) {
  std::string line;
  if (out_.next(&line, timeoutMs) != LineReader::Result::Line) return std::nullopt;
  return line;
}

// One deadline covers all the lines together. Lines skipped here are gone for nextLine() but stay
// in output().
bool ChildProcess::waitForLine(std::string_view text, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::optional<std::string> line = nextLine(static_cast<int>(left.count()));
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

bool ChildProcess::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(in_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int ChildProcess::stop(int sig) {
  if (!waited_) kill(pid_, sig);
  return wait();
}

// The status is undecoded: on Linux exit code 3 gives 768 (3 * 256) and death by SIGTERM gives 15.
// After -1 the child still runs and can be waited for again.
int ChildProcess::wait(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!waited_) {
    if (waitpid(pid_, &status_, WNOHANG) == pid_) {
      waited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // Keep the pipe drained so the child never blocks on a full pipe.
    if (!out_.fill(20)) usleep(10000);
  }
  return status_;
}

// Before the child is reaped, each fill may wait the full limit for more output. Afterwards only
// what is already in the pipe is taken, as a grandchild may still hold the write end open.
std::string ChildProcess::output() {
  while (out_.fill(waited_ ? 0 : kEventLimitMs)) {
  }
  return out_.all();
}

RunResult RunCommand(const std::vector<std::string> &argv, const ChildProcess::Env &env) {
  ChildProcess child(argv, env);
  std::string out = child.output();
  int status = child.wait();
  return {status, out};
}

std::vector<std::string> AsUser(const std::string &user, const std::string &group, std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

}  // namespace trovia::test
