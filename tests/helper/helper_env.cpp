#include "helper_env.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace trovia::test {

ChildProcess::ChildProcess(const std::vector<std::string> &argv,
                           const std::vector<std::pair<std::string, std::string>> &env) {
  // Everything the child needs is prepared before fork: the test process
  // may have threads, so the child must not allocate.
  std::vector<std::string> envText;
  for (char **e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto &[name, value] : env) replaced |= entry.rfind(name + "=", 0) == 0;
    if (!replaced) envText.push_back(entry);
  }
  for (const auto &[name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char *> envp;
  for (auto &e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(pipeFds[1]);
  out_ = pipeFds[0];
}

ChildProcess::~ChildProcess() {
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

bool ChildProcess::fill(int timeoutMs) {
  if (eof_) return false;
  struct pollfd pfd = {out_, POLLIN, 0};
  int r;
  do r = poll(&pfd, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = read(out_, buf, sizeof buf);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<size_t>(n));
  all_.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<std::string> ChildProcess::nextLine(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
  }
}

bool ChildProcess::waitForLine(std::string_view text, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::optional<std::string> line = nextLine(static_cast<int>(left.count()));
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
}

int ChildProcess::stop(int sig) {
  if (!waited_) kill(pid_, sig);
  return wait();
}

int ChildProcess::wait(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!waited_) {
    pid_t r = waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      waited_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    // Keep the pipe drained so the child never blocks on a full pipe.
    if (!fill(20)) usleep(10000);
  }
  return status_;
}

std::string ChildProcess::output() {
  while (fill(waited_ ? 0 : 20000)) {
  }
  return all_;
}

RunResult RunCommand(const std::vector<std::string> &argv, const std::vector<std::pair<std::string, std::string>> &env) {
  ChildProcess child(argv, env);
  std::string out = child.output();
  int status = child.wait(60000);
  return {status, out};
}

std::vector<std::string> AsUser(const std::string &user, const std::string &group,
                                std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=" + user, "--regid=" + group, "--clear-groups"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

PrivateSystemBus::PrivateSystemBus(const std::string &policyFile) {
  // Unprivileged senders must reach the socket.
  chmod(dir_.path().c_str(), 0755);
  std::string socket = dir_.file("system_bus_socket");
  std::ostringstream config;
  config << "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path="
         << socket
         << "</listen>\n"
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
            "  <include>"
         << policyFile
         << "</include>\n"
            "</busconfig>\n";
  std::string configPath = dir_.write("bus.conf", config.str());
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + configPath, "--nofork", "--print-address=1"});
  // The first line that looks like an address; the bus may log other lines.
  for (;;) {
    std::optional<std::string> line = daemon_->nextLine();
    if (!line) throw std::runtime_error("dbus-daemon did not start");
    if (line->rfind("unix:", 0) == 0) {
      address_ = *line;
      break;
    }
  }
}

PrivateSystemBus::~PrivateSystemBus() { daemon_->stop(SIGTERM); }

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : name_(name) {
  if (const char *old = std::getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    setenv(name_.c_str(), old_->c_str(), 1);
  else
    unsetenv(name_.c_str());
}

std::optional<HomeAccount> FindAccountWithHome() {
  std::optional<HomeAccount> found;
  setpwent();
  while (struct passwd *pw = getpwent()) {
    std::string name = pw->pw_name;
    struct stat st;
    if (pw->pw_uid == 0 || name == "Shared" || name.empty() || name.front() == '.' || !pw->pw_dir ||
        pw->pw_dir[0] != '/' || stat(pw->pw_dir, &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    struct group *gr = getgrgid(pw->pw_gid);
    if (!gr) continue;
    found = HomeAccount{name, gr->gr_name, pw->pw_uid};
    break;
  }
  endpwent();
  return found;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string NotRootOnly(const std::string &path) {
  std::error_code ec;
  for (std::filesystem::path p = std::filesystem::canonical(path, ec);; p = p.parent_path()) {
    if (ec) return path;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) return p.string();
    if (p == p.root_path()) return std::string();
  }
}

}  // namespace trovia::test
