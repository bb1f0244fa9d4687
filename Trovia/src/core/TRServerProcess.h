// The media server as a child process: three pipes, its output drained while
// it runs (so a talkative server never blocks on a full pipe), the last part
// of its standard error kept, and its end reported on the event loop.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>

#include "trovia/unique_fd.h"
#include "core/TRError.h"

class QSocketNotifier;
class TRServerProcess;

// SIGCHLD, turned into a readable pipe for the event loop, for the children
// that no pidfd watches. The handler that was there before (the Qt process
// code's) still runs, and is put back when the object goes. One object in
// the process at a time: a signal handler reaches only process-wide state,
// so the write end of the pipe and the handler before are kept where the
// handler finds them. The application owns one for its server controller.
class TRChildSignals {
 public:
  TRChildSignals();
  ~TRChildSignals();
  TRChildSignals(const TRChildSignals &) = delete;
  TRChildSignals &operator=(const TRChildSignals &) = delete;

  // Catches SIGCHLD from the first child on; `child` is told of each.
  void add(TRServerProcess *child);
  void remove(TRServerProcess *child) { children_.remove(child); }

 private:
  void install();

  bool installed_ = false;
  trovia::UniqueFd readEnd_, writeEnd_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QSet<TRServerProcess *> children_;
};

class TRServerProcess : public QObject {
  Q_OBJECT

 public:
  // How much of the end of standard error is kept.
  static constexpr qsizetype kErrorTail = 64 * 1024;

  // `childSignals` tells of the child's end where no pidfd can; it outlives
  // the object.
  TRServerProcess(QString program, QStringList arguments, TRChildSignals &childSignals);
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
  TRChildSignals &signals_;
  pid_t pid_ = 0;
  trovia::UniqueFd pidfd_;
  trovia::UniqueFd stdin_, stdout_, stderrFd_;
  bool listening_ = true;
  bool finished_ = false;
  int status_ = 0;
  QByteArray stderr_;
  std::unique_ptr<QSocketNotifier> exitNotifier_, outNotifier_, errNotifier_;
};
