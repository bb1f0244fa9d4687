/*
 * Runs the bundle's installer through pkexec and sends commands to the daemon it installs. The
 * installer calls wait in a nested event loop and report by return value and optional message.
 * Helper commands return nothing, and their failures go only to the log. A successful installation
 * leads to a setRunUser command after a delay.
 */
#include "TRHelper.h"

#include <QEventLoop>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <pwd.h>
#include <unistd.h>

#include "TRCfg.h"
#include "TRLog.h"
#include "trovia/helper_client.h"
#include "trovia/helper_protocol.h"

namespace {

// pkexec's statuses for a dismissed authentication dialog and for a user
// who is not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Bool, int, 64-bit int and double keep their type; everything else travels as a string, so an
// unsigned 5 becomes "5". The result is a floating reference that the receiver has to take over.
GVariant *toVardict(const QVariantMap &map) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (auto it = map.begin(); it != map.end(); ++it) {
    const QVariant &v = it.value();
    GVariant *value = nullptr;
    switch (v.typeId()) {
      case QMetaType::Bool: value = g_variant_new_boolean(v.toBool()); break;
      case QMetaType::Int: value = g_variant_new_int32(v.toInt()); break;
      case QMetaType::LongLong: value = g_variant_new_int64(v.toLongLong()); break;
      case QMetaType::Double: value = g_variant_new_double(v.toDouble()); break;
      default: value = g_variant_new_string(v.toString().toUtf8().constData()); break;
    }
    g_variant_builder_add(&builder, "{sv}", it.key().toUtf8().constData(), value);
  }
  return g_variant_builder_end(&builder);
}

}  // namespace

QString TRCurrentUserName() {
  // getpwuid returns static storage, so the name is copied at once. A user without a passwd entry
  // gives an empty string.
  if (const passwd *pw = getpwuid(getuid())) return QString::fromLocal8Bit(pw->pw_name);
  return QString();
}

TRHelper::TRHelper(QString bundlePath) : bundlePath_(std::move(bundlePath)) {}

std::unique_ptr<TRHelper> TRHelper::makeInstance() {
  // Without a bundle there is no installer to authorise.
  QString bundle = TRCfg::instance()->bundlePath();
  if (bundle.isEmpty()) return nullptr;
  return std::make_unique<TRHelper>(bundle);
}

QStringList TRHelper::installerCommand(bool install) const {
  QStringList command;
  for (const std::string &arg : trovia::helper::InstallerCommand(bundlePath_.toStdString(), install))
    command << QString::fromStdString(arg);
  return command;
}

bool TRHelper::runInstaller(bool install, QString *error) {
  QStringList command = installerCommand(install);
  // takeFirst removes the program from the list, which leaves just its arguments for start()
  // below.
  QString pkexec = QStandardPaths::findExecutable(command.takeFirst());
  if (pkexec.isEmpty()) {
    if (error) *error = QStringLiteral("Administrator rights cannot be requested: pkexec is not installed.");
    return false;
  }
  // pkexec asks for the administrator's password in its own dialog; the
  // event loop keeps running meanwhile, like under any modal dialog.
  QProcess process;
  // Standard error stays separate so that it alone can be quoted in the failure message.
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  QEventLoop loop;
  QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
    // A process that fails to start never emits finished, so this has to end the loop. After a
    // crash finished still comes, and ends it.
    if (e == QProcess::FailedToStart) loop.quit();
  });
  process.start(pkexec, command);
  // A start can fail inside start() itself. The quit would then come before exec() and be lost,
  // and the loop would never end.
  if (process.state() != QProcess::NotRunning) loop.exec();
  if (process.error() == QProcess::FailedToStart) {
    if (error) *error = QStringLiteral("Administrator rights cannot be requested: %1").arg(process.errorString());
    return false;
  }
  // The exit code means nothing after a crash, so -1 stands in and leads to the error message
  // below.
  int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  if (status == 0) return true;
  // A refusal returns false without touching `error`. The caller should pass in a null string,
  // since that is how it tells 126 or 127 from a real failure.
  if (status == kPkexecDismissed || status == kPkexecNotAuthorized) return false;
  QString detail = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
  if (error) {
    *error = install ? QStringLiteral("The system daemon could not be installed.")
                     : QStringLiteral("The system daemon could not be removed.");
    if (!detail.isEmpty()) *error += QLatin1Char('\n') + detail;
  }
  return false;
}

// True means that the installer succeeded, not that the daemon has received the user name. The
// timer's lambda uses `this`, so the helper must still exist 2000 ms later.
bool TRHelper::installSystemDaemon(QString *error) {
  if (!runInstaller(true, error)) return false;
  // The service manager starts the daemon; give it time to come up before
  // telling it whom the server runs as.
  QTimer::singleShot(kRunUserDelayMs, [this] { setRunUser(); });
  return true;
}

bool TRHelper::uninstallSystemDaemon(QString *error) { return runInstaller(false, error); }

bool TRHelper::isHelperRunning() const { return trovia::helper::IsHelperRunning(); }

void TRHelper::setRunUser() {
  runHelperCommand(QString::fromLatin1(trovia::helper::kSetRunUser),
                   {{QString::fromLatin1(trovia::helper::kUserName), TRCurrentUserName()}});
}

void TRHelper::runHelperCommand(const QString &name, const QVariantMap &arguments) {
  // A command is dropped, not kept for later. If the daemon is not up when the timer fires,
  // setRunUser is not retried here.
  if (!isHelperRunning()) {
    TRLog(QStringLiteral("Trovia server helper is not running"));
    return;
  }
  TRLog(QStringLiteral("Sending helper command: %1").arg(name));
  std::string error;
  if (!trovia::helper::SendCommand(name.toStdString(), toVardict(arguments), &error))
    TRLog(QStringLiteral("Helper command %1 failed: %2").arg(name, QString::fromStdString(error)));
}
