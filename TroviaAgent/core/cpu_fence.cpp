#include "core/cpu_fence.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "trovia/trlog.h"
#include "trovia/unique_fd.h"

namespace {

// AddressSanitizer reserves terabytes of address space for its shadow
// memory up front and maps more as the program runs, so a build with it
// cannot run under RLIMIT_AS at all: there the copy keeps its
// processor-time limit only. Other builds always set both.
#if defined(__SANITIZE_ADDRESS__)
#define TR_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TR_ADDRESS_SANITIZER 1
#endif
#endif

// Limits the address space of this process to what it has mapped now plus
// `extra` bytes; false when that could not be done.
bool limitAddressSpace(size_t extra) {
#ifdef TR_ADDRESS_SANITIZER
  (void)extra;
  return true;
#else
  trovia::UniqueFd fd(open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char text[64] = {};
  ssize_t n = read(fd.get(), text, sizeof text - 1);
  fd.reset();
  // The first field is the whole size, in pages.
  size_t pages = n > 0 ? static_cast<size_t>(std::strtoull(text, nullptr, 10)) : 0;
  if (pages == 0) return false;
  rlim_t bytes = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + extra;
  // A lower limit the agent was started with stays.
  struct rlimit now;
  if (getrlimit(RLIMIT_AS, &now) == 0 && now.rlim_max != RLIM_INFINITY) bytes = std::min(bytes, now.rlim_max);
  const struct rlimit limit = {bytes, bytes};
  return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

// In the copy: dies with the agent, keeps off the reply channel, leaves no
// core file, may map `limits.extraBytes` more, and is stopped by SIGXCPU
// once it has used `limits.cpu` of processor time (a timer on the
// process's clock; RLIMIT_CPU, in whole seconds, ends it should the timer
// fail).
void fenceCopy(pid_t parent, TRFenceLimits limits) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(1);
  signal(SIGXCPU, SIG_DFL);
  // A reader that gave up ends the copy's writes with an error, not a signal.
  signal(SIGPIPE, SIG_IGN);
  sigset_t xcpu;
  sigemptyset(&xcpu);
  sigaddset(&xcpu, SIGXCPU);
  sigprocmask(SIG_UNBLOCK, &xcpu, nullptr);
  {
    trovia::UniqueFd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null || dup2(null.get(), STDOUT_FILENO) < 0) _exit(1);
  }
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  if (!limitAddressSpace(limits.extraBytes)) _exit(1);
  std::chrono::milliseconds cpu = std::max(limits.cpu, std::chrono::milliseconds(1));
  rlim_t seconds = static_cast<rlim_t>((cpu.count() + 999) / 1000 + 1);
  const struct rlimit limit = {seconds, seconds + 1};
  if (setrlimit(RLIMIT_CPU, &limit) != 0) _exit(1);
  struct sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = SIGXCPU;
  timer_t timer;
  if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &timer) != 0) return;
  struct itimerspec when = {};
  when.it_value.tv_sec = static_cast<time_t>(cpu.count() / 1000);
  when.it_value.tv_nsec = static_cast<long>(cpu.count() % 1000) * 1000000;
  timer_settime(timer, 0, &when, nullptr);
}

}  // namespace

bool TRWriteAll(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool TRReadAll(int fd, void *data, size_t size) {
  char *p = static_cast<char *>(data);
  while (size > 0) {
    ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

TRFenceResult TRRunFenced(const std::function<bool(int out)> &produce, const std::function<bool(int in)> &consume,
                          TRFenceLimits limits) {
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    TRDbg("Cannot make a pipe for a fenced copy: errno %d", errno);
    return TRFenceResult::Failed;
  }
  trovia::UniqueFd readEnd(channel[0]), writeEnd(channel[1]);
  // Buffered output would otherwise be written twice, once by each process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    TRDbg("Cannot start a fenced copy: errno %d", errno);
    return TRFenceResult::Failed;
  }
  if (pid == 0) {
    readEnd.reset();
    fenceCopy(parent, limits);
    // _exit: the copy runs no exit handlers of the agent's.
    _exit(produce(writeEnd.get()) ? 0 : 1);
  }
  writeEnd.reset();
  bool consumed = consume(readEnd.get());
  // A copy still writing gets an error now and ends.
  readEnd.reset();
  int status = 0;
  struct rusage used = {};
  while (wait4(pid, &status, 0, &used) < 0) {
    if (errno != EINTR) return TRFenceResult::Failed;
  }
  // What the copy cost, for the log (its peak counts the pages it shares
  // with this process).
  TRDbg("Fenced copy used %ld ms of processor time, peak %ld KB resident",
        (used.ru_utime.tv_sec + used.ru_stime.tv_sec) * 1000 + (used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1000,
        used.ru_maxrss);
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0 && consumed ? TRFenceResult::Done : TRFenceResult::Failed;
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // SIGKILL: RLIMIT_CPU's hard limit, should the timer's signal not end it.
  if (sig == SIGXCPU || sig == SIGKILL) return TRFenceResult::OverTime;
  TRDbg("Fenced copy ended by signal %d", sig);
  return TRFenceResult::Failed;
}
