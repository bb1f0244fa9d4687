#include "icon/ico_run.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>

#include "core/reg_file.h"
#include "trovia/trlog.h"

extern char **environ;

namespace {

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeDeleter>;

// The parts of the system a thumbnailer may read: programs, libraries and
// their configuration; not the users' files.
const char *const kSystemFolders[] = {"/usr", "/etc", "/opt", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// The descriptor on which the sandbox reports its inner process.
constexpr int kInfoFd = 3;
// The input file as the agent opened and checked it, handed to bubblewrap,
// which mounts that very file (not whatever its path leads to by then).
constexpr int kInputFd = 4;

std::optional<std::string> findProgram(const std::string &name) {
  GChars found(g_find_program_in_path(name.c_str()));
  if (!found) return std::nullopt;
  return std::string(found.get());
}

bool under(const std::string &path, const char *folder) {
  size_t n = std::strlen(folder);
  return path.compare(0, n, folder) == 0 && (path.size() == n || path[n] == '/');
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (std::string &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv[0] (a full path) in a process group of its own with the
// limits set, no standard streams of the agent's (its standard output is
// the reply channel), working in `folder`; `info` becomes descriptor 3 when
// it is not negative. The child only makes system calls between fork and
// exec: everything it needs is made before.
pid_t spawnLimited(std::vector<std::string> args, std::vector<std::string> env, const std::string &folder,
                   int info, int input) {
  std::vector<char *> argv = pointers(args), envp = pointers(env);
  const struct rlimit limits[] = {{kTRThumbnailerAddressSpace, kTRThumbnailerAddressSpace},
                                  {kTRThumbnailerCpuSeconds, kTRThumbnailerCpuSeconds + 1},
                                  {kTRThumbnailerFileSize, kTRThumbnailerFileSize},
                                  {0, 0}};
  const int resources[] = {RLIMIT_AS, RLIMIT_CPU, RLIMIT_FSIZE, RLIMIT_CORE};
  pid_t pid = fork();
  if (pid != 0) {
    if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before either side runs on
    return pid;
  }
  setpgid(0, 0);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
  // The input goes aside first, so that placing the info pipe cannot
  // overwrite it whatever their numbers.
  int in = fcntl(input, F_DUPFD, kInputFd + 1);
  if (in < 0) _exit(127);
  if (info >= 0 ? dup2(info, kInfoFd) < 0 : close(kInfoFd) < 0 && errno != EBADF) _exit(127);
  if (dup2(in, kInputFd) < 0) _exit(127);
  syscall(SYS_close_range, kInputFd + 1, ~0u, 0);
  if (chdir(folder.c_str()) != 0) _exit(127);
  for (size_t i = 0; i < std::size(resources); ++i)
    if (setrlimit(resources[i], &limits[i]) != 0) _exit(127);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Waits for the child until `limit`, then kills its process group while
// the child is still unreaped (so the group's id, the child's own, cannot
// have been given to another process), and reaps it. True on exit status 0
// in time.
bool waitKillReap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool exited = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) exited = true;
      if (r > 0 || (r < 0 && errno != EINTR)) break;
    } else {
      // No pidfd: look without reaping.
      siginfo_t info = {};
      if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        break;
      }
      usleep(10000);
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (!exited) TRDbg("Thumbnailer %d exceeded its time limit", static_cast<int>(pid));
  kill(-pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return exited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Waits, at most a second, for a process that is not our child to end.
void awaitExit(pid_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return;
  struct pollfd p = {pidfd, POLLIN, 0};
  while (poll(&p, 1, 1000) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

// The sandbox's inner process, from the report it wrote on the info pipe.
std::optional<pid_t> innerPid(int fd) {
  char buf[256] = {};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  const char *key = std::strstr(buf, "\"child-pid\"");
  if (!key) return std::nullopt;
  const char *colon = std::strchr(key, ':');
  long pid = colon ? std::strtol(colon + 1, nullptr, 10) : 0;
  if (pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The bubblewrap arguments that run `program` contained.
std::vector<std::string> sandboxArgs(const std::string &bwrap, const std::string &program, const std::string &input,
                                     const std::string &folder) {
  std::vector<std::string> a = {bwrap,          "--unshare-all", "--die-with-parent", "--new-session",
                                "--cap-drop",   "ALL",           "--info-fd",         std::to_string(kInfoFd),
                                "--proc",       "/proc",         "--dev",             "/dev",
                                "--tmpfs",      "/tmp",          "--tmpfs",           "/var/tmp"};
  bool programSeen = false;
  for (const char *system : kSystemFolders) {
    struct stat st;
    if (lstat(system, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      // Merged /usr: /bin and friends are links into it.
      char target[PATH_MAX];
      ssize_t n = readlink(system, target, sizeof target - 1);
      if (n <= 0) continue;
      a.insert(a.end(), {"--symlink", std::string(target, static_cast<size_t>(n)), system});
    } else if (S_ISDIR(st.st_mode)) {
      a.insert(a.end(), {"--ro-bind", system, system});
    } else {
      continue;
    }
    programSeen = programSeen || under(program, system);
  }
  // A thumbnailer installed elsewhere (a user's own) is shown read-only too.
  if (!programSeen) a.insert(a.end(), {"--ro-bind", program, program});
  a.insert(a.end(), {"--ro-bind-fd", std::to_string(kInputFd), input, "--bind", folder, folder, "--chdir", folder, "--"});
  return a;
}

std::vector<std::string> environmentFor(const std::string &folder) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e)
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
  env.push_back("TMPDIR=" + folder);
  return env;
}

class Pipe {
 public:
  Pipe() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeWrite();
    if (fds_[0] >= 0) close(fds_[0]);
  }
  Pipe(const Pipe &) = delete;
  Pipe &operator=(const Pipe &) = delete;
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Runs `program` with `args` in the sandbox; false when it failed or ran
// over the limit.
bool runSandboxed(const std::string &bwrap, const std::string &program, const std::vector<std::string> &args,
                  const std::string &input, const std::string &folder, std::chrono::milliseconds limit) {
  // Opened here, and only when it is the file the request is about (see
  // TRExpectedFile): the thumbnailer sees this file under its path.
  std::optional<TRRegularFile> opened = TRRegularFile::open(input);
  if (!opened) return false;
  std::vector<std::string> argv = sandboxArgs(bwrap, program, input, folder);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin() + 1, args.end());
  Pipe info;
  pid_t pid = spawnLimited(std::move(argv), environmentFor(folder), folder, info.write(), opened->fd());
  info.closeWrite();
  if (pid < 0) return false;
  bool ok = waitKillReap(pid, limit);
  // The sandbox ends with its outer process, its inner one a moment later:
  // wait for that, so that nothing of it is left when the reply goes out.
  if (auto inner = innerPid(info.read())) awaitExit(*inner);
  return ok;
}

// Whether the sandbox can run here: bwrap is installed and may make the
// namespaces. Asked once per process, and said once in the log when not.
std::optional<std::string> usableSandbox() {
  static const std::optional<std::string> sandbox = []() -> std::optional<std::string> {
    auto bwrap = findProgram("bwrap");
    auto truth = findProgram("true");
    if (!bwrap || !truth) {
      TRErr("Content thumbnailers are not run: bwrap (bubblewrap) is not installed");
      return std::nullopt;
    }
    GChars tmp(g_strdup(g_get_tmp_dir()));
    if (!runSandboxed(*bwrap, *truth, {*truth}, *truth, tmp.get(), std::chrono::seconds(5))) {
      TRErr("Content thumbnailers are not run: %s cannot make a sandbox here", bwrap->c_str());
      return std::nullopt;
    }
    return bwrap;
  }();
  return sandbox;
}

}  // namespace

bool TRRunThumbnailer(const std::vector<std::string> &args, const std::string &input, const std::string &folder,
                      std::chrono::milliseconds limit) {
  if (args.empty()) return false;
  // Outside a sandbox a thumbnailer could leave its process group (setsid)
  // and outlive its time limit, or read and write the user's files: it is
  // never run there.
  std::optional<std::string> bwrap = usableSandbox();
  if (!bwrap) return false;
  std::optional<std::string> found = findProgram(args[0]);
  if (!found) {
    TRDbg("Thumbnailer %s not found", args[0].c_str());
    return false;
  }
  GChars absolute(g_canonicalize_filename(found->c_str(), nullptr));
  return runSandboxed(*bwrap, absolute.get(), args, input, folder, limit);
}
