#include "app_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

namespace trovia::test {

bool waitUntil(const std::function<bool()> &done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // Windows closed meanwhile are deleted, as the main event loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qSleep(2);
  }
  return true;
}

void pump(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qSleep(2);
  }
}

QStringList &logLines() {
  static QStringList lines;
  return lines;
}

bool logHas(const QString &line) { return logLines().contains(line); }

struct DialogAnswerer::Impl {
  QString button;
  QList<SeenDialog> *seen;
  QTimer timer;
};

DialogAnswerer::DialogAnswerer(QString button, QList<SeenDialog> *seen) : impl_(std::make_unique<Impl>()) {
  impl_->button = std::move(button);
  impl_->seen = seen;
  impl_->timer.setInterval(50);
  QObject::connect(&impl_->timer, &QTimer::timeout, [impl = impl_.get()] {
    QWidget *modal = QApplication::activeModalWidget();
    auto *box = qobject_cast<QMessageBox *>(modal);
    if (!modal) return;
    SeenDialog dialog;
    dialog.title = modal->windowTitle();
    if (box) {
      dialog.text = box->text();
      dialog.informative = box->informativeText();
      for (QAbstractButton *b : box->buttons()) dialog.buttons << b->text().remove('&');
    }
    if (impl->seen) impl->seen->append(dialog);
    if (box && !impl->button.isEmpty()) {
      for (QAbstractButton *b : box->buttons())
        if (b->text().remove('&') == impl->button) {
          b->click();
          return;
        }
    }
    if (!impl->button.isEmpty() && !box) {
      for (auto *b : modal->findChildren<QAbstractButton *>())
        if (b->text().remove('&') == impl->button && b->isVisible()) {
          b->click();
          return;
        }
    }
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(modal, &escape);
    if (QApplication::activeModalWidget() == modal) modal->close();
  });
  impl_->timer.start();
}

DialogAnswerer::~DialogAnswerer() = default;

namespace {

int runQuietly(const QString &program, const QStringList &args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.start(program, args);
  if (!p.waitForFinished(30000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

TestAccount::TestAccount() {
  if (geteuid() != 0) return;
  name_ = "trovia-t" + std::to_string(getpid());
  if (runQuietly("useradd", {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin",
                             QString::fromStdString(name_)}) != 0)
    return;
  made_ = true;
  if (passwd *entry = getpwnam(name_.c_str())) {
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
  } else {
    made_ = false;
  }
}

TestAccount::~TestAccount() {
  if (name_.empty() || geteuid() != 0) return;
  // The tests end their processes themselves; a left-over one does not keep
  // the account.
  runQuietly("userdel", {"--force", QString::fromStdString(name_)});
}

QStringList TestAccount::runAs(const QStringList &command) const {
  return QStringList{"setpriv", QStringLiteral("--reuid=%1").arg(uid_), QStringLiteral("--regid=%1").arg(gid_),
                     "--clear-groups"} +
         command;
}

}  // namespace trovia::test

namespace {
void captureLog(QtMsgType, const QMessageLogContext &, const QString &message) {
  trovia::test::logLines() << message;
  fprintf(stderr, "%s\n", qPrintable(message));
}
}  // namespace

// Qt WebEngine trips the new/delete type check inside its own library and
// Qt leaks a little at exit; the same options are set on the tests too.
extern "C" const char *__asan_default_options() { return "new_delete_type_mismatch=0:detect_leaks=0"; }

// Suites that need work done before the application object exists (the web
// engine's URL schemes) define this.
__attribute__((weak)) void trovia_test_before_application();

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (at build time) needs no display.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  if (trovia_test_before_application) trovia_test_before_application();
  qInstallMessageHandler(captureLog);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
