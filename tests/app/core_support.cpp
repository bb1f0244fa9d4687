// The test helpers that need only Qt Core, and the log capture.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "app_support.h"

namespace trovia::test {

bool waitUntil(const std::function<bool()> &done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Windows closed meanwhile are deleted, as the main event loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
  return true;
}

void pump(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QThread::msleep(2);
  }
}

QStringList &logLines() {
  static QStringList lines;
  return lines;
}

bool logHas(const QString &line) { return logLines().contains(line); }

namespace {

void captureLog(QtMsgType, const QMessageLogContext &, const QString &message) {
  logLines() << message;
  fprintf(stderr, "%s\n", qPrintable(message));
}

}  // namespace

void captureLogLines() { qInstallMessageHandler(captureLog); }

namespace {

int runQuietly(const QString &program, const QStringList &args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  if (!p.waitForFinished(kEventLimitMs)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

TemporaryAccount::TemporaryAccount() {
  if (geteuid() != 0) return;
  name_ = "trovia-t" + std::to_string(getpid());
  if (runQuietly("useradd", {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                             QString::fromStdString(name_)}) != 0)
    return;
  added_ = true;
  if (passwd *entry = getpwnam(name_.c_str())) {
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    made_ = true;
  }
}

TemporaryAccount::~TemporaryAccount() {
  if (!added_) return;
  // The tests end their processes themselves; a left-over one does not keep
  // the account.
  runQuietly("userdel", {"--force", QString::fromStdString(name_)});
}

QStringList TemporaryAccount::runAs(const QStringList &command) const {
  return QStringList{"setpriv", QStringLiteral("--reuid=%1").arg(uid_), QStringLiteral("--regid=%1").arg(gid_),
                     "--clear-groups"} +
         command;
}

}  // namespace trovia::test

// Qt WebEngine trips the new/delete type check inside its own library and
// Qt leaks a little at exit; the same options are set on the tests too.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }
