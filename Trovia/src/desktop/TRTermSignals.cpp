#include "desktop/TRTermSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The write end the handler writes to; -1 while no object catches.
volatile sig_atomic_t writeEnd = -1;

void onTerminationSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = write(writeEnd, &c, 1);
}

}  // namespace

TRTermSignals::TRTermSignals() {
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_) != 0) return;
  notifier_ = std::make_unique<QSocketNotifier>(pair_[0], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char c;
    [[maybe_unused]] ssize_t n = read(pair_[0], &c, 1);
    Q_EMIT received();
  });
  writeEnd = pair_[1];
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

TRTermSignals::~TRTermSignals() {
  if (pair_[0] < 0) return;
  // The handlers stay: a signal during the rest of the way out is let go.
  writeEnd = -1;
  notifier_.reset();
  close(pair_[0]);
  close(pair_[1]);
}
