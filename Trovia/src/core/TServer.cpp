#include "core/TServer.h"

#include <QTimer>

#include <QFile>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/TRCfg.h"
#include "core/TRLog.h"
#include "core/TRServerProcess.h"
#include "core/TServerPidFile.h"
#include "trovia/notify.h"

namespace {

// Without a pidfd: the process exists and has not ended (an ended process
// that its parent has not reaped yet shows the state Z).
bool processLives(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return kill(pid, 0) == 0 || errno != ESRCH;
  const QByteArray text = stat.read(512);
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
}

}  // namespace

TServer::TServer(const TRCfg &cfg, TRChildSignals &childSignals) : cfg_(cfg), childSignals_(childSignals) {
  trovia::Error why;
  dc_ = trovia::NotificationObserver::Create(
      TROVIA_READY, [this](const std::string &, GVariant *) { onServerReady(); }, &why);
  if (!dc_) TRLog(QStringLiteral("Cannot observe %1: %2").arg(TROVIA_READY, QString::fromStdString(why.description)));
}

TServer::~TServer() { forgetServing(); }

QString TServer::pidFilePath(pid_t pid) { return QString::fromLatin1(TSERVER_PID_PATH) + QString::number(pid); }

QUrl TServer::origin() const { return serving() ? loopbackURL(port_) : QUrl(); }

bool TServer::isServerURL(const QUrl &url) const {
  QUrl own = origin();
  return !own.isEmpty() && url.scheme() == own.scheme() && url.host() == own.host() && url.port(80) == own.port();
}

QString TServer::pageURL(const QString &path) const {
  return running() && port_ != 0 ? loopbackURL(port_).toString() + path : QString();
}

QUrl TServer::loopbackURL(quint16 port) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(QStringLiteral("127.0.0.1"));
  url.setPort(port);
  return url;
}

QString TServer::privatePidFilePath(pid_t pid) const {
  const QString &data = cfg_.appDataPath();
  if (data.isEmpty()) return QString();
  return QStringLiteral("%1/%2/%3.%4")
      .arg(data, QLatin1String(trovia::server::kPrivateFolder), QLatin1String(TSERVER_PROC))
      .arg(pid);
}

bool TServer::serving() const {
  if (!running() || port_ == 0 || srvpid_ <= 0) return false;
  if (srvPidfd_) {
    // Readable once the process has ended, before anyone reaps it.
    struct pollfd ended = {srvPidfd_.get(), POLLIN, 0};
    if (poll(&ended, 1, 0) != 0) return false;
  } else if (!processLives(srvpid_)) {
    return false;
  }
  struct stat st;
  const QByteArray file = QFile::encodeName(pidFileRead_);
  return lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

void TServer::forgetServing() {
  srvPidfd_.reset();
  pidFileRead_.clear();
}

void TServer::setState(int state) {
  if (state == state_) return;
  state_ = state;
  Q_EMIT stateChanged();
}

void TServer::start() {
  if (!stopped()) return;
  stopAsked_ = false;
  endedOnItsOwn_ = false;
  setState(Working);
  port_ = 0;
  error_ = QString();
  logFilePath_ = QString();
  userName_ = QString();
  srvpid_ = TRFindPid(TSERVER_PROC, geteuid());
  if (srvpid_ != 0) {
    if (readServerPid()) {
      TRLog(QStringLiteral("Adopted the server already running as process %1").arg(srvpid_));
      watchServer();
      setState(Running);
    } else {
      serverError(QStringLiteral("Server is running with invalid configuration"));
    }
    return;
  }
  task_ = std::make_unique<TRServerProcess>(cfg_.serverExecutable(), cfg_.serverArguments(), childSignals_);
  connect(task_.get(), &TRServerProcess::terminated, this, [this] { onServerExit(); });
  TRServerProcess *task = task_.get();
  // Launched from the event loop, so that observers see the working state
  // before the child exists.
  QTimer::singleShot(0, this, [this, task] { launchTask(task); });
}

void TServer::launchTask(TRServerProcess *task) {
  // The child may have been given up meanwhile.
  if (task_.get() != task) return;
  trovia::Error reason;
  if (task->launch(&reason)) {
    srvpid_ = task->pid();
    return;
  }
  disposeTask();
  serverError(TRErrorText(reason));
}

void TServer::watchServer() {
  // One watch at a time: a new one replaces (cancels) the earlier one, so an
  // exit is reported once.
  TRWatchCancel(pidWatch_);
  pidWatch_ = TRWatchPid(srvpid_, [this] { onServerExit(); });
}

void TServer::onServerReady() {
  if (srvpid_ == 0 && !task_) srvpid_ = TRFindPid(TSERVER_PROC, geteuid());
  if (readServerPid()) {
    if (!task_) watchServer();
    setState(Running);
  } else {
    serverError(QStringLiteral("Server is running with invalid configuration"));
  }
}

bool TServer::readServerPid() {
  forgetServing();
  // The private file, which no other account can touch, when there is one;
  // else the shared one, which a server writes when the name was free.
  QString path = privatePidFilePath(srvpid_);
  trovia::Error why;
  std::optional<trovia::ini::Map> ini;
  if (!path.isEmpty()) ini = TRReadServerPidFile(QFile::encodeName(path).toStdString(), srvpid_, &why);
  if (!ini) {
    path = pidFilePath(srvpid_);
    ini = TRReadServerPidFile(path.toStdString(), srvpid_, &why);
  }
  if (!ini) {
    TRLog(QStringLiteral("Error reading server pid file: %1 (%2)").arg(path, QString::fromStdString(why.description)));
    return false;
  }
  pidFileRead_ = path;
  srvPidfd_.reset(TROpenPidfd(srvpid_));
  const trovia::server::PidInfo info = trovia::server::ParsePidFile(*ini);
  if (!info.complete) TRLog(QStringLiteral("Invalid server pid file: %1").arg(path));
  if (info.port < 1 || info.port > 65535) TRLog(QStringLiteral("Invalid server pid port value: %1").arg(info.port));
  port_ = static_cast<quint16>(info.port & 0xFFFF);
  logFilePath_ = info.logFile ? QString::fromStdString(*info.logFile) : QString();
  userName_ = info.userName ? QString::fromStdString(*info.userName) : QString();
  return true;
}

void TServer::onServerExit() {
  exitCode_ = task_ ? task_->terminationStatus() : 0;
  if (exitCode_ != 0 && task_) {
    const QByteArray &text = task_->standardError();
    if (!text.isEmpty()) {
      QString decoded = QString::fromUtf8(text);
      // Text that is not UTF-8 gives no message of its own.
      error_ = decoded.toUtf8() == text ? decoded : QString();
    }
  }
  disposeTask();
  // The port may be taken by anyone once the server is gone: it no longer
  // names the application's pages.
  port_ = 0;
  // A server that had been serving and ended without being asked to.
  endedOnItsOwn_ = !stopAsked_ && state_ == Running;
  stopAsked_ = false;
  if (exitCode_ != 0) {
    if (error_.isNull()) error_ = QStringLiteral("Unexpected termination with exit code: %1").arg(exitCode_);
    setState(Error);
  } else {
    setState(Stopped);
  }
  if (std::exchange(restartPending_, false)) start();
}

void TServer::disposeTask() {
  if (task_) {
    removeTaskListener();
    // Ends in the event loop: this may run inside the child's own signal.
    task_.release()->deleteLater();
  }
  TRWatchCancel(pidWatch_);
  forgetServing();
  srvpid_ = 0;
}

void TServer::removeTaskListener() {
  if (task_) {
    task_->stopListening();
    disconnect(task_.get(), &TRServerProcess::terminated, this, nullptr);
  }
}

void TServer::serverError(const QString &message) {
  error_ = message;
  port_ = 0;
  setState(Error);
}

void TServer::restart() {
  if (stopped()) {
    start();
    return;
  }
  // A child not launched yet is about to be the new server.
  if (task_ && srvpid_ == 0) return;
  restartPending_ = true;
  stop();
  // A stop the adopted server refused leaves it running: nothing follows.
  if (running()) restartPending_ = false;
}

void TServer::stop() {
  if (task_) {
    stopAsked_ = true;
    setState(Working);
    task_->sendSignal(SIGTERM);
    return;
  }
  if (srvpid_ != 0) {
    if (kill(srvpid_, SIGTERM) != 0) {
      // The state stays; the user is told why.
      Q_EMIT stopRefused(errno);
      return;
    }
    stopAsked_ = true;
    setState(Working);
  }
}

void TServer::stopFast() {
  if (!task_) return;
  stopAsked_ = true;
  removeTaskListener();
  task_->sendSignal(SIGTERM);
}
