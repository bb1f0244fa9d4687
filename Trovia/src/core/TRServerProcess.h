// The media server as a child process: three pipes, its output drained while
// it runs (so a talkative server never blocks on a full pipe), the last part
// of its standard error kept, and its end reported on the event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>

#include "trovia/unique_fd.h"
#include "core/TRError.h"

class QSocketNotifier;

class TRServerProcess : public QObject {
  Q_OBJECT

 public:
  // How much of the end of standard error is kept.
  static constexpr qsizetype kErrorTail = 64 * 1024;

  TRServerProcess(QString program, QStringList arguments);
  // Closes the pipes; a child still running is left to run.
  ~TRServerProcess() override;

  // Starts the child. False, with `reason` filled, when it cannot be run.
  bool launch(trovia::Error *reason);
  pid_t pid() const { return pid_; }
  // Sends `signal`; false with errno set when it cannot be sent.
  bool sendSignal(int signal) const;
  // Stops reporting the child's end.
  void stopListening();
  bool finished() const { return finished_; }
  // Exit status, or the signal number for a child ended by a signal.
  int terminationStatus() const { return status_; }
  // The last part of what the child wrote on standard error.
  const QByteArray &standardError() const { return stderr_; }

  // A SIGCHLD arrived (where no pidfd watches the child): looks whether
  // this child has ended.
  void onChildSignal() { onExit(); }

 Q_SIGNALS:
  void terminated();

 private:
  void drain(int fd, bool keep);
  void onExit();

  QString program_;
  QStringList arguments_;
  pid_t pid_ = 0;
  trovia::UniqueFd pidfd_;
  trovia::UniqueFd stdin_, stdout_, stderrFd_;
  bool listening_ = true;
  bool finished_ = false;
  int status_ = 0;
  QByteArray stderr_;
  std::unique_ptr<QSocketNotifier> exitNotifier_, outNotifier_, errNotifier_;
};
