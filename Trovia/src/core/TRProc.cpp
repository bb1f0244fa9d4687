#include "core/TRProc.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "core/TRLog.h"
#include "trovia/procs.h"
#include "trovia/unique_fd.h"

namespace {

// The start time of a process in clock ticks since boot (field 22 of its
// stat line), which tells a process from a later one under the same id; 0
// when it has gone.
unsigned long long startTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  // The command name may hold spaces and parentheses: fields follow the last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Field 3 (state) is the first after the name; 22 is the start time.
  for (int i = 3; i < 22 && (fields >> field); ++i) {
    if (i == 3 && field == "Z") return 0;  // ended, not yet reaped
  }
  unsigned long long ticks = 0;
  fields >> ticks;
  return ticks;
}

}  // namespace

bool TRPidfdRefused() {
  static const bool refused = qEnvironmentVariableIsSet("TROVIA_NO_PIDFD");
  return refused;
}

int TROpenPidfd(pid_t pid) {
  if (TRPidfdRefused()) {
    errno = ENOSYS;
    return -1;
  }
  // glibc's <sys/pidfd.h> cannot be included from C++, hence the raw call.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// One active exit watch: a pidfd read on the Qt event loop, or, where the
// system refuses pidfds (seccomp filters, old kernels), a look at the
// process a few times a second.
class TRPidWatch : public QObject {
 public:
  static constexpr int kPollMs = 200;

  TRPidWatch(pid_t pid, std::function<void()> handler) : pid_(pid), handler_(std::move(handler)) {
    fd_.reset(TROpenPidfd(pid));
    if (!fd_ && errno == ESRCH) {
      // Already gone: report the exit from the event loop, as a watch would.
      QTimer::singleShot(0, this, [this] { fire(); });
      return;
    }
    if (!fd_) {
      TRLog(QStringLiteral("Watching process %1 by polling: %2").arg(pid).arg(std::strerror(errno)));
      started_ = startTime(pid);
      if (started_ == 0) {
        QTimer::singleShot(0, this, [this] { fire(); });
        return;
      }
      poll_ = std::make_unique<QTimer>();
      QObject::connect(poll_.get(), &QTimer::timeout, this, [this] {
        if (startTime(pid_) == started_) return;
        poll_->stop();
        fire();
      });
      poll_->start(kPollMs);
      return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
      notifier_->setEnabled(false);
      // Run the handler from the event loop, not inside the notifier's own
      // signal: it may well cancel (destroy) this watch.
      QTimer::singleShot(0, this, [this] { fire(); });
    });
  }
  ~TRPidWatch() override {
    notifier_.reset();
    poll_.reset();
  }

 private:
  void fire() {
    if (fired_) return;
    fired_ = true;
    // The handler may cancel (destroy) this watch: call a copy of it.
    auto handler = handler_;
    handler();
  }

  pid_t pid_;
  std::function<void()> handler_;
  trovia::UniqueFd fd_;
  unsigned long long started_ = 0;
  bool fired_ = false;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::unique_ptr<QTimer> poll_;
};

std::optional<uid_t> TRProcessOwner(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (fields >> real >> effective) return static_cast<uid_t>(effective);
    return std::nullopt;
  }
  return std::nullopt;
}

pid_t TRFindPid(const char *name, uid_t owner) {
  trovia::procs::Filter filter;
  if (owner != TRAnyOwner) filter.owner = owner;
  return trovia::procs::FindProcess(name, filter);
}

TRWatchHandle TRWatchPid(pid_t pid, std::function<void()> handler) {
  return TRWatchHandle(std::make_unique<TRPidWatch>(pid, std::move(handler)).release());
}

void TRWatchCancel(TRWatchHandle &handle) { handle.reset(); }

void TRPidWatchDeleter::operator()(TRPidWatch *watch) const { std::unique_ptr<TRPidWatch> owned(watch); }
