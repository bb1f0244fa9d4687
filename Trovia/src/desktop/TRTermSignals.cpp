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
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  readEnd_.reset(pair[0]);
  writeEnd_.reset(pair[1]);
  notifier_ = std::make_unique<QSocketNotifier>(readEnd_.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char c;
    [[maybe_unused]] ssize_t n = read(readEnd_.get(), &c, 1);
    Q_EMIT received();
  });
  writeEnd = writeEnd_.get();
  struct sigaction action = {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

TRTermSignals::~TRTermSignals() {
  // The handlers stay: a signal during the rest of the way out is let go.
  if (writeEnd_) writeEnd = -1;
  notifier_.reset();
}
