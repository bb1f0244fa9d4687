// The application's view of the media server process: starts it as a child
// or adopts one that already runs, learns its port from its pid file, and
// follows it through four states.
//
// The server writes its pid file twice: in the user's private folder
// (<data folder>/Server/private/TroviaServer.<pid>) and in the shared
// /var/tmp/Trovia, where another account may have taken the name first. The
// private one is read first.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <sys/types.h>

#include <memory>

#include "core/TRProc.h"
#include "core/TRServerContract.h"
#include "trovia/unique_fd.h"

class TRCfg;
class TRChildSignals;
class TRServerProcess;
namespace trovia {
class NotificationObserver;
}

// The names the application shares with the server (TRServerContract.h).
inline constexpr const char *TSERVER_PROC = trovia::server::kProcessName;
inline constexpr const char *TSERVER_PID_PATH = trovia::server::kSharedPidPrefix;
inline constexpr const char *TROVIA_READY = trovia::server::kReadyNotification;

class TServer : public QObject {
  Q_OBJECT
  Q_PROPERTY(int state READ state NOTIFY stateChanged)

 public:
  enum State { Stopped = 0, Working = 1, Running = 2, Error = 3 };

  // `cfg` and `childSignals` (which tells of a child's end where no pidfd
  // can) outlive the controller.
  TServer(const TRCfg &cfg, TRChildSignals &childSignals);
  ~TServer() override;
  TServer(const TServer &) = delete;
  TServer &operator=(const TServer &) = delete;

  // The configuration the controller was made with.
  const TRCfg &cfg() const { return cfg_; }

  int state() const { return state_; }
  bool stopped() const { return state_ == Stopped || state_ == Error; }
  bool working() const { return state_ == Working; }
  bool running() const { return state_ == Running; }
  // Running, and at this moment still serving: its process lives and its
  // pid file is in place (a stopping server removes it first). What is
  // meant for the server alone (its secret, the script bridge) goes to its
  // port only while this holds; the port may be anyone's once it fails.
  bool serving() const;
  bool own() const { return task_ != nullptr; }
  quint16 port() const { return port_; }
  pid_t serverPid() const { return srvpid_; }
  int exitCode() const { return exitCode_; }
  // Null when unknown.
  const QString &logFilePath() const { return logFilePath_; }
  const QString &userName() const { return userName_; }
  const QString &error() const { return error_; }
  // The last server, once serving, ended on its own, without being asked to stop (a
  // crash, the out-of-memory killer, another program's signal). Cleared by
  // the next start.
  bool endedOnItsOwn() const { return endedOnItsOwn_; }

  // The serving server's origin, http://127.0.0.1:<port>; empty while none
  // serves. What is meant for the server alone goes only here.
  QUrl origin() const;
  // Whether `url` is on the serving server's origin. Only while it serves:
  // a port it held may be bound by another program (another account's) once
  // it stops or ends.
  bool isServerURL(const QUrl &url) const;
  // The running server's address for `path` (with its query), for showing
  // its pages; null while no server runs.
  QString pageURL(const QString &path) const;

  void start();
  void stop();
  // Stops the server and starts a new one, from whatever state: a running
  // or starting server is stopped first, a stopped one is started, and a
  // stop already under way is followed by a start.
  void restart();
  void stopFast();

  // The pid file a server with this process id writes in the shared folder.
  static QString pidFilePath(pid_t pid);
  // The one it writes in the user's private folder; empty without a data folder.
  QString privatePidFilePath(pid_t pid) const;

 Q_SIGNALS:
  // Every time the state takes a new value.
  void stateChanged();
  // A stop could not signal the adopted server (its POSIX error number);
  // the state is unchanged. For the user interface to show.
  void stopRefused(int error);

 private:
  void setState(int state);
  void onServerReady();
  void onServerExit();
  void serverError(const QString &message);
  bool readServerPid();
  void disposeTask();
  void removeTaskListener();
  void launchTask(TRServerProcess *task);
  void watchServer();
  void forgetServing();
  static QUrl loopbackURL(quint16 port);

  const TRCfg &cfg_;
  TRChildSignals &childSignals_;
  std::unique_ptr<trovia::NotificationObserver> dc_;
  std::unique_ptr<TRServerProcess> task_;
  pid_t srvpid_ = 0;
  TRWatchHandle pidWatch_;
  // A pidfd of the running server (-1 without one) and the pid file read.
  trovia::UniqueFd srvPidfd_;
  QString pidFileRead_;
  int exitCode_ = 0;
  quint16 port_ = 0;
  int state_ = Stopped;
  QString logFilePath_;
  QString userName_;
  QString error_;
  bool stopAsked_ = false;
  bool restartPending_ = false;
  bool endedOnItsOwn_ = false;
};
