#include "desktop/TRHelper.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/TRLog.h"
#include "trovia/helper_client.h"
#include "trovia/helper_protocol.h"

namespace {

// pkexec's statuses: 126 for a dismissed authentication dialog; 127 for a
// user who is not authorised, and also when there is no authentication
// agent or no polkit at all, told apart only by pkexec's message.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// pkexec's message on standard error without its "Error ...: " lead-in and
// the trailing "This incident has been reported." note.
QString pkexecReason(const QByteArray &stderrText) {
  QString text = QString::fromLocal8Bit(stderrText).trimmed();
  text.remove(QStringLiteral("This incident has been reported."));
  text = text.trimmed();
  const QString lead = QStringLiteral("Error executing command as another user: ");
  if (text.startsWith(lead)) text = text.mid(lead.size());
  return text;
}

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
  if (const passwd *pw = getpwuid(getuid())) return QString::fromLocal8Bit(pw->pw_name);
  return QString();
}

TRHelper::TRHelper(QString bundlePath) : bundlePath_(std::move(bundlePath)) {}

std::unique_ptr<TRHelper> TRHelper::forBundle(const QString &bundle) {
  // Without a bundle there is no installer to authorise.
  if (bundle.isEmpty()) return nullptr;
  return std::make_unique<TRHelper>(bundle);
}

QStringList TRHelper::installerCommand(bool install) const {
  QStringList command;
  for (const std::string &arg : trovia::helper::InstallerCommand(bundlePath_.toStdString(), install))
    command << QString::fromStdString(arg);
  return command;
}

QString TRFirstNotRootOnly(const QString &path, const QStringList &files) {
  // A folder above the bundle may be sticky (as /tmp is): there no other
  // account can move or remove root's entries.
  auto check = [](const QByteArray &p, bool above) -> QString {
    struct stat st;
    if (lstat(p.constData(), &st) != 0) return QStringLiteral("%1 is missing").arg(QString::fromLocal8Bit(p));
    if (st.st_uid != 0) return QStringLiteral("%1 is not owned by root").arg(QString::fromLocal8Bit(p));
    if (above && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return QString();
    if (!S_ISLNK(st.st_mode) && (st.st_mode & 022))
      return QStringLiteral("%1 can be changed by others than root").arg(QString::fromLocal8Bit(p));
    return QString();
  };
  // The folders the bundle really lies in, links resolved.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(QFile::encodeName(path).constData(), nullptr),
                                                   &std::free);
  if (!real) return QStringLiteral("%1 is missing").arg(path);
  const QByteArray bundle(real.get());
  // From the top down, so that the reason names the outermost folder at fault.
  QList<QByteArray> paths;
  for (QByteArray folder = bundle;;) {
    paths.prepend(folder);
    if (folder == "/") break;
    int slash = folder.lastIndexOf('/');
    folder = slash > 0 ? folder.left(slash) : QByteArray("/");
  }
  for (const QString &file : files) paths.append(bundle + '/' + QFile::encodeName(file));
  for (const QByteArray &p : paths)
    if (QString why = check(p, p != bundle && bundle.startsWith(p)); !why.isEmpty()) return why;
  return QString();
}

QString TRHelper::installBlocker(bool install) const {
  const QString helperDir = QString::fromLatin1(trovia::helper::kBundleHelperDir);
  QString why = TRFirstNotRootOnly(
      bundlePath_, {QStringLiteral("Contents"), QStringLiteral("Contents/Executables"),
                    QStringLiteral("Contents/Executables/") + QLatin1String(trovia::helper::kExecutableName),
                    QStringLiteral("Contents/Resources"), helperDir,
                    helperDir + QLatin1Char('/') + QLatin1String(trovia::helper::kInstallScript)});
  if (why.isEmpty()) return why;
  return (install ? QStringLiteral("The system daemon cannot be installed from this copy of Trovia.\n")
                  : QStringLiteral("The system daemon cannot be removed from this copy of Trovia.\n")) +
         QStringLiteral("Its installer runs as the administrator from Trovia's own files, so they must be "
                        "files only the administrator can change, as in Trovia installed from its package. "
                        "Here %1.")
             .arg(why);
}

bool TRHelper::runInstaller(bool install, trovia::Error *error) {
  if (busy_) {
    TRLog(QStringLiteral("The system daemon is already being installed or removed"));
    return false;
  }
  if (QString why = installBlocker(install); !why.isEmpty()) {
    TRLog(why);
    TRSetErrorText(error, why);
    return false;
  }
  QStringList command = installerCommand(install);
  QString pkexec = QStandardPaths::findExecutable(command.takeFirst());
  if (pkexec.isEmpty()) {
    TRSetErrorText(error, QStringLiteral("Administrator rights cannot be requested: pkexec is not installed."));
    return false;
  }
  // pkexec asks for the administrator's password in its own dialog; the
  // event loop keeps running meanwhile, like under any modal dialog.
  busy_ = true;
  struct Done {
    bool &flag;
    ~Done() { flag = false; }
  } done{busy_};
  QProcess process;
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setStandardInputFile(QProcess::nullDevice());
  QEventLoop loop;
  bool ended = false;
  QObject::connect(&process, &QProcess::finished, &loop, [&] {
    ended = true;
    loop.quit();
  });
  QObject::connect(&process, &QProcess::errorOccurred, &loop, [&](QProcess::ProcessError e) {
    if (e == QProcess::FailedToStart) {
      ended = true;
      loop.quit();
    }
  });
  process.start(pkexec, command);
  if (process.state() != QProcess::NotRunning) loop.exec();
  if (process.error() == QProcess::FailedToStart) {
    TRSetErrorText(error, QStringLiteral("Administrator rights cannot be requested: %1").arg(process.errorString()));
    return false;
  }
  if (!ended && process.state() != QProcess::NotRunning) {
    // The application is quitting, which ends every event loop: the
    // installer's outcome is unknown, so it is not reported as done.
    TRLog(install ? QStringLiteral("System daemon installation interrupted: the application quit")
                  : QStringLiteral("System daemon removal interrupted: the application quit"));
    return false;
  }
  int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  if (status == 0) return true;
  if (status == kPkexecDismissed) return false;
  if (status == kPkexecNotAuthorized) {
    QString reason = pkexecReason(process.readAllStandardError());
    TRLog(QStringLiteral("Administrator rights not granted: %1").arg(reason.isEmpty() ? QStringLiteral("pkexec exited with 127") : reason));
    // A refusal stays silent like a dismissed dialog; a missing
    // authentication agent or polkit is something the user must learn.
    if (reason.isEmpty() || reason.startsWith(QStringLiteral("Not authorized"))) return false;
    TRSetErrorText(error, QStringLiteral("Administrator rights could not be requested.\n") + reason);
    return false;
  }
  QString detail = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
  QString text = install ? QStringLiteral("The system daemon could not be installed.")
                         : QStringLiteral("The system daemon could not be removed.");
  if (!detail.isEmpty()) text += QLatin1Char('\n') + detail;
  return TRSetErrorText(error, text);
}

bool TRHelper::installSystemDaemon(trovia::Error *error) {
  if (!runInstaller(true, error)) return false;
  // The service manager starts the daemon; give it time to come up before
  // telling it whom the server runs as. (A precise timer: a coarse one, Qt's
  // default for seconds, may fire a twentieth early.)
  QTimer::singleShot(kRunUserDelayMs, Qt::PreciseTimer, [this] { setRunUser(); });
  return true;
}

bool TRHelper::uninstallSystemDaemon(trovia::Error *error) { return runInstaller(false, error); }

bool TRHelper::isHelperRunning() const { return trovia::helper::IsHelperRunning(); }

void TRHelper::setRunUser() {
  runHelperCommand(QString::fromLatin1(trovia::helper::kSetRunUser),
                   {{QString::fromLatin1(trovia::helper::kUserName), TRCurrentUserName()}});
}

void TRHelper::runHelperCommand(const QString &name, const QVariantMap &arguments) {
  if (!isHelperRunning()) {
    TRLog(QStringLiteral("Trovia server helper is not running"));
    return;
  }
  TRLog(QStringLiteral("Sending helper command: %1").arg(name));
  trovia::Error error;
  if (!trovia::helper::SendCommand(name.toStdString(), toVardict(arguments), &error))
    TRLog(QStringLiteral("Helper command %1 failed: %2").arg(name, QString::fromStdString(error.description)));
}
