/*
 * Starts a program with its standard streams on pipes, gathers the end of its error output and
 * reports its exit once. After launch, drain empties both output pipes as data arrives. The exit
 * is noticed through a pidfd or, where none can be opened, through SIGCHLD: the handler writes a
 * byte to a pipe, and TRChildSignals then asks each of its children from the event loop. Both ways
 * lead to onExit, which reaps the child, records its status and emits terminated unless
 * stopListening was called.
 */
#include "core/TRServerProcess.h"

#include <QSet>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/TRProc.h"
#include "trovia/unique_fd.h"

extern char **environ;

namespace {

// A pipe whose two ends are closed on exec; the child gets its end by dup2.
struct Pipe {
  trovia::UniqueFd read, write;
  bool make() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
  }
};

// Where the handler writes, and the handler that was there before.
volatile sig_atomic_t childWriteEnd = -1;
struct sigaction previousChildAction = {};

// Runs in signal context, so its own work is a single write and the rest is left to the event
// loop. errno is put back because write may change it under the interrupted code.
void onChildSignal(int signal, siginfo_t *info, void *context) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] ssize_t n = write(childWriteEnd, &c, 1);
  if (previousChildAction.sa_flags & SA_SIGINFO) {
    if (previousChildAction.sa_sigaction) previousChildAction.sa_sigaction(signal, info, context);
  } else if (previousChildAction.sa_handler != SIG_DFL && previousChildAction.sa_handler != SIG_IGN) {
    previousChildAction.sa_handler(signal);
  }
  errno = saved;
}

}  // namespace

TRChildSignals::TRChildSignals() = default;

TRChildSignals::~TRChildSignals() {
  if (!writeEnd_) return;
  // The earlier action comes back before the write end is forgotten and closed, so the handler has
  // a valid descriptor for as long as it is installed.
  sigaction(SIGCHLD, &previousChildAction, nullptr);
  childWriteEnd = -1;
  notifier_.reset();
}

void TRChildSignals::add(TRServerProcess *child) {
  if (!installed_) install();
  children_.insert(child);
}

void TRChildSignals::install() {
  installed_ = true;
  int ends[2];
  // Neither end may block: the handler must not wait on a full pipe, and the read loop below has
  // to end once the pipe is empty.
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd_.reset(ends[0]);
  writeEnd_.reset(ends[1]);
  notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char buffer[64];
    while (read(readEnd_.get(), buffer, sizeof buffer) > 0) {
    }
    // A child's onExit may drop it from the set.
    const auto children = children_;
    for (TRServerProcess *child : children)
      if (children_.contains(child)) child->onChildSignal();
  });
  // Set before the handler goes in, so that the first signal already has a pipe to write to.
  childWriteEnd = writeEnd_.get();
  struct sigaction action = {};
  action.sa_sigaction = &onChildSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
  sigaction(SIGCHLD, &action, &previousChildAction);
}

TRServerProcess::TRServerProcess(QString program, QStringList arguments, TRChildSignals &childSignals)
    : program_(std::move(program)), arguments_(std::move(arguments)), signals_(childSignals) {}

TRServerProcess::~TRServerProcess() {
  signals_.remove(this);
  exitNotifier_.reset();
  outNotifier_.reset();
  errNotifier_.reset();
}

bool TRServerProcess::launch(trovia::Error *reason) {
  Pipe in, out, err;
  auto fail = [&](const QString &why) {
    TRSetErrorText(reason, why);
    return false;
  };
  if (program_.isEmpty()) return fail(QStringLiteral("launch path not accessible"));
  if (!in.make() || !out.make() || !err.make())
    return fail(QStringLiteral("Cannot create pipes: %1").arg(std::strerror(errno)));

  std::string program = program_.toStdString();
  std::vector<std::string> args{program};
  for (const QString &a : arguments_) args.push_back(a.toStdString());
  // argv points into the strings of args, so args must be complete before the first pointer is
  // taken.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  // Nothing else of the application reaches the server.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The server starts with default signal handling, whatever the web engine set here.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags the two signal sets above are ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, hence rc and not errno.
  if (rc != 0) return fail(QStringLiteral("Cannot launch %1: %2").arg(program_, QString::fromLocal8Bit(std::strerror(rc))));

  pid_ = pid;
  // The child's ends go with the pipes; standard input stays open and is
  // never written.
  stdin_ = std::move(in.write);
  stdout_ = std::move(out.read);
  stderrFd_ = std::move(err.read);
  // drain reads until nothing is left, which would hang on a blocking descriptor. The child's own
  // ends keep blocking, being separate open files.
  fcntl(stdout_.get(), F_SETFL, O_NONBLOCK);
  fcntl(stderrFd_.get(), F_SETFL, O_NONBLOCK);
  outNotifier_ = std::make_unique<QSocketNotifier>(stdout_.get(), QSocketNotifier::Read);
  connect(outNotifier_.get(), &QSocketNotifier::activated, this, [this] { drain(stdout_.get(), false); });
  errNotifier_ = std::make_unique<QSocketNotifier>(stderrFd_.get(), QSocketNotifier::Read);
  connect(errNotifier_.get(), &QSocketNotifier::activated, this, [this] { drain(stderrFd_.get(), true); });

  // An ended child keeps its id until it is reaped, so the pidfd still names this child if it has
  // ended already.
  pidfd_.reset(TROpenPidfd(pid_));
  if (pidfd_) {
    exitNotifier_ = std::make_unique<QSocketNotifier>(pidfd_.get(), QSocketNotifier::Read);
    connect(exitNotifier_.get(), &QSocketNotifier::activated, this, [this] { onExit(); });
  } else {
    // Without pidfds every SIGCHLD makes each child look whether it ended.
    signals_.add(this);
    // It may have ended before the watch began.
    QTimer::singleShot(0, this, [this] { onExit(); });
  }
  return true;
}

bool TRServerProcess::sendSignal(int signal) const {
  // Once the child is reaped its id may belong to another process, so the signal is refused.
  if (pid_ <= 0 || finished_) {
    errno = ESRCH;
    return false;
  }
  return kill(pid_, signal) == 0;
}

void TRServerProcess::stopListening() {
  listening_ = false;
}

void TRServerProcess::drain(int fd, bool keep) {
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (keep) {
        stderr_.append(buffer, n);
        // Trimming waits for twice the tail, so bytes are not shifted on every read.
        if (stderr_.size() > 2 * kErrorTail) stderr_.remove(0, stderr_.size() - kErrorTail);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file: the child (and everyone sharing the pipe) closed it.
    if (n == 0) {
      // At end of file the descriptor stays readable, and an enabled notifier would fire without
      // end.
      if (fd == stdout_.get() && outNotifier_) outNotifier_->setEnabled(false);
      if (fd == stderrFd_.get() && errNotifier_) errNotifier_->setEnabled(false);
    }
    return;
  }
}

void TRServerProcess::onExit() {
  if (finished_ || pid_ <= 0) return;
  int status = 0;
  pid_t r;
  // WNOHANG returns 0 while the child still runs, so a call that comes too early changes nothing.
  do r = waitpid(pid_, &status, WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  if (exitNotifier_) exitNotifier_->setEnabled(false);
  signals_.remove(this);
  finished_ = true;
  // Exit code 3 gives 3; an end by SIGKILL gives 9.
  status_ = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
  // What the child wrote last is still in the pipes.
  drain(stdout_.get(), false);
  drain(stderrFd_.get(), true);
  if (stderr_.size() > kErrorTail) {
    // The cut only moves forward: if it falls on A9 of the pair C3 A9, that byte goes too.
    qsizetype cut = stderr_.size() - kErrorTail;
    // Do not start inside a UTF-8 sequence.
    while (cut < stderr_.size() && (static_cast<unsigned char>(stderr_[cut]) & 0xC0) == 0x80) ++cut;
    stderr_.remove(0, cut);
  }
  if (listening_) Q_EMIT terminated();
}
