// SIGTERM and SIGINT, handed to the event loop: the handler writes a byte
// to a socket pair whose other end the loop watches, so that the
// application ends the orderly way rather than inside the handler.
#pragma once

#include <QObject>

#include <memory>

#include "trovia/unique_fd.h"

class QSocketNotifier;

class TRTermSignals : public QObject {
  Q_OBJECT

 public:
  // Catches both signals from now on. One object in the process at a
  // time: a signal handler reaches only process-wide state, so the write
  // end of the pair is kept where the handler finds it.
  TRTermSignals();
  ~TRTermSignals() override;
  TRTermSignals(const TRTermSignals &) = delete;
  TRTermSignals &operator=(const TRTermSignals &) = delete;

 Q_SIGNALS:
  // Emitted on the event loop for each signal received while the object
  // lives.
  void received();

 private:
  trovia::UniqueFd readEnd_, writeEnd_;
  std::unique_ptr<QSocketNotifier> notifier_;
};
