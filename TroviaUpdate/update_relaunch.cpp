/*
 * Restarts the application after an update and goes back to the old version when the new one does
 * not come up. Control runs through relaunch, which hands the new version the write end of a pipe
 * and decides by what the read end yields. Each successful exchange flips what plan.staged holds,
 * so the order of exchange, removal and start matters: the removal must come when that folder
 * holds the version to discard.
 */
#include "update_relaunch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trovia/unique_fd.h"

extern char **environ;

namespace trovia::update {

namespace {

void logLine(const std::string &line) { fprintf(stderr, "TroviaUpdate: %s\n", line.c_str()); }

// The process need not be a child, so waitpid cannot serve; a pidfd turns readable when it ends.
// Without a pidfd, signal 0 probes every 50 ms, and EPERM still means that the process exists. For
// kill, a pid of 0 or less would address process groups, hence the early return.
void waitForExit(pid_t pid) {
  if (pid <= 0) return;
  trovia::UniqueFd fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (fd) {
    pollfd p{fd.get(), POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  while (kill(pid, 0) == 0 || errno == EPERM) usleep(50 * 1000);
}

// Starts the bundle's application with `extraEnv`; `readyFd` (or -1) is
// handed over as descriptor 3.
pid_t startApplication(const RelaunchPlan &plan, const std::vector<std::string> &extraEnv, int readyFd) {
  std::string exe = plan.bundle + "/Contents/Executables/Trovia";
  std::vector<std::string> env;
  // Handshake values inherited from an earlier relaunch are dropped, so the application sees only
  // those set for this start.
  for (char **e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.rfind(std::string(kReadyFdEnv) + "=", 0) == 0 || v.rfind(std::string(kResultEnv) + "=", 0) == 0 ||
        v.rfind(std::string(kPageEnv) + "=", 0) == 0)
      continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  if (!plan.page.empty()) env.push_back(std::string(kPageEnv) + "=" + plan.page);
  // Pointers are taken once the strings are complete; growing either string vector afterwards
  // could move them and leave the pointers dangling.
  std::vector<char *> envp, argv;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{exe};
  args.insert(args.end(), plan.arguments.begin(), plan.arguments.end());
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off in the copy, so descriptor 3 survives the exec while the pipe's
  // original descriptors close.
  if (readyFd >= 0) posix_spawn_file_actions_adddup2(&actions, readyFd, 3);
  pid_t pid = 0;
  int r = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    logLine(exe + ": " + std::strerror(r));
    return 0;
  }
  return pid;
}

// FTW_DEPTH reports a folder as FTW_DP after its contents, so rmdir comes once the entries are
// gone.
int removeEntry(const char *path, const struct stat *, int type, FTW *) {
  return type == FTW_DP ? rmdir(path) : unlink(path);
}

}  // namespace

bool removeTree(const std::string &path) {
  return nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0 || errno == ENOENT;
}

bool exchangeFolders(const std::string &a, const std::string &b, trovia::Error *error) {
  if (syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */) == 0) return true;
  trovia::SetError(error, "cannot exchange " + a + " and " + b + ": " + std::strerror(errno));
  return false;
}

int relaunch(const RelaunchPlan &plan) {
  // The old application's session may end with it.
  setsid();
  waitForExit(plan.waitPid);

  if (plan.staged.empty()) return startApplication(plan, {}, -1) > 0 ? 0 : 1;

  trovia::Error error;
  if (!exchangeFolders(plan.staged, plan.bundle, &error)) {
    logLine(error.description);
    removeTree(plan.staged);
    startApplication(plan, {std::string(kResultEnv) + "=" + kResultNotInstalled}, -1);
    return 1;
  }
  // Now `staged` holds the old version.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    logLine(std::string("pipe: ") + std::strerror(errno));
    // The exchange is undone first, so that the removal takes the update and not the old version.
    exchangeFolders(plan.staged, plan.bundle, nullptr);
    removeTree(plan.staged);
    startApplication(plan, {std::string(kResultEnv) + "=" + kResultNotInstalled}, -1);
    return 1;
  }
  trovia::UniqueFd readEnd(fds[0]);
  // Descriptor 3 is where the new version finds the pipe; keep ours clear of it.
  trovia::UniqueFd writeEnd(fcntl(fds[1], F_DUPFD_CLOEXEC, 10));
  close(fds[1]);
  pid_t child = startApplication(plan, {std::string(kReadyFdEnv) + "=3"}, writeEnd.get());
  // Our copy must close before the read: while it is open, a child that ends without writing would
  // cause no end of file, and the read would block forever.
  writeEnd.reset();

  char byte = 0;
  ssize_t n = 0;
  if (child > 0) {
    while ((n = read(readEnd.get(), &byte, 1)) < 0 && errno == EINTR) {
    }
  }
  readEnd.reset();
  if (child > 0 && n == 1) {
    logLine("the new version is up; removing the old one");
    removeTree(plan.staged);
    return 0;
  }

  logLine("the new version ended before its main window showed; going back to the old one");
  if (child > 0) waitpid(child, nullptr, 0);
  if (!exchangeFolders(plan.staged, plan.bundle, &error)) {
    logLine(error.description);
    return 1;
  }
  removeTree(plan.staged);
  startApplication(plan, {std::string(kResultEnv) + "=" + kResultRolledBack}, -1);
  return 1;
}

}  // namespace trovia::update
