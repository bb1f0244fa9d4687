/*
 * Carries one update from its feed item to the relaunch, as a chain of callbacks on the event
 * loop. The download goes to a partial file, which is renamed and verified once complete; then the
 * two kinds of install part. A package stops the server first and runs its installer through
 * pkexec, while a folder is unpacked beside the bundle and checked before the server is stopped.
 * Both ways meet in relaunch(), and every failure or cancellation goes through fail(), which uses
 * path_, staged_ and serverStopped_ to know what to undo. ended_ marks that the outcome is
 * settled, so that finished() is emitted once.
 */
#include "update/TRUpdateInstall.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QProgressDialog>
#include <QStandardPaths>
#include <QStorageInfo>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <utility>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/TRAlert.h"
#include "core/TRLog.h"
#include "update/TRUpdateHost.h"
#include "trovia/msg.h"
#include "trovia/bundle.h"
#include "update_sig.h"

namespace {

// How long the server may take to stop before the install is given up.
constexpr int kServerStopTimeoutMs = 30000;

// Translates before any .arg() fills the text in, so a translation has to keep the %1, %2
// placeholders.
QString tr8(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

// A file name made only of safe characters.
QString safeName(const QString &name) {
  // A slash becomes an underscore and leading dots go, so the result can neither leave the folder
  // nor be hidden: "../a b.zip" turns into ".._a_b.zip" and then "_a_b.zip".
  QString out;
  for (QChar c : name)
    out += (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('.') || c == QLatin1Char('-') ||
                   c == QLatin1Char('_')
               ? c
               : QLatin1Char('_');
  while (out.startsWith(QLatin1Char('.'))) out.remove(0, 1);
  // Empty when the name was empty or all dots; start() then makes a name from the version.
  return out;
}

// The last line of a program's output, shown as the reason of a failure. Trimming first keeps a
// closing newline from counting as an empty last line: "reading\nbad file\n" gives "bad file".
QString lastLine(const QByteArray &output) {
  QList<QByteArray> lines = output.trimmed().split('\n');
  return lines.isEmpty() ? QString() : QString::fromLocal8Bit(lines.last()).trimmed();
}

}  // namespace

// The network manager and the host are borrowed and have to outlive the install; the host may be
// null.
TRUpdateInstall::TRUpdateInstall(TRUpdaterSetup setup, TRAppcastItem item, QNetworkAccessManager *network,
                                 TRUpdateHost *host, QObject *parent)
    : QObject(parent), setup_(std::move(setup)), item_(std::move(item)), network_(network), host_(host) {}

// Disconnects before stopping anything: abort() and kill() lead to finished signals, whose
// handlers would otherwise run on an object being destroyed. The wait for the killed process is
// limited to two seconds.
TRUpdateInstall::~TRUpdateInstall() {
  if (reply_) {
    reply_->disconnect(this);
    reply_->abort();
  }
  if (process_) {
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(2000);
  }
}

QString TRUpdateInstall::downloadFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Trovia/Updates");
}

// Checks the item, prepares the file and begins the download; the rest happens in the callbacks.
// An early refusal emits finished(false) before this returns, so the caller has to connect to the
// signal first.
void TRUpdateInstall::start() {
  const QUrl &url = item_.downloadURL;
  // The length is needed as much as the signature: it limits what readyRead accepts and is the
  // divisor in updateProgress(), so zero must not get past here.
  if (item_.length <= 0 || item_.edSignature.isEmpty()) {
    TRLog(QStringLiteral("Update %1 has no length or signature in the feed").arg(item_.version));
    return fail(tr8(TUPDATE_NOT_SIGNED));
  }
  QLocale locale;
  if (item_.length > kMaxUpdateBytes) {
    TRLog(QStringLiteral("Update %1 announces %2 bytes, more than an update can be").arg(item_.version).arg(item_.length));
    return fail(tr8("The update could not be downloaded."),
                tr8("The feed announces %1, more than an update of %2 can be (%3).")
                    .arg(locale.formattedDataSize(item_.length), setup_.appName,
                         locale.formattedDataSize(kMaxUpdateBytes)));
  }
  if (!TRIsUpdateURLAllowed(url))
    return fail(tr8("The update could not be downloaded."),
                tr8("Its address is not a secure (https) address: %1").arg(url.toString()));

  QString folder = downloadFolder();
  if (!QDir().mkpath(folder))
    return fail(tr8("The update could not be downloaded."), tr8("The folder %1 cannot be made.").arg(folder));
  // Keeps other users of the machine out of the folder where the update waits between its check
  // and its install.
  QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  // A disk whose free space is unknown (invalid, or a negative count) does not hold the download
  // up.
  QStorageInfo disk(folder);
  if (disk.isValid() && disk.bytesAvailable() >= 0 && disk.bytesAvailable() < item_.length + kDiskMarginBytes)
    return fail(tr8("The update could not be downloaded."),
                tr8("There is not enough room on the disk for it: %1 are needed, %2 are free.")
                    .arg(locale.formattedDataSize(item_.length + kDiskMarginBytes),
                         locale.formattedDataSize(disk.bytesAvailable())));
  QString name = safeName(url.fileName());
  if (name.isEmpty()) name = safeName(QStringLiteral("Trovia-%1").arg(item_.version));
  path_ = folder + QLatin1Char('/') + name;
  // QFile::rename() does not overwrite, so a file left from an earlier attempt would make the
  // rename after the download fail.
  QFile::remove(path_);
  file_ = std::make_unique<QFile>(path_ + QStringLiteral(".part"));
  if (!file_->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    QString error = file_->errorString();
    file_.reset();
    return fail(tr8("The update could not be downloaded."), error);
  }

  QNetworkRequest request(url);
  // Every redirect is looked at: one to another host is refused.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  reply_ = network_->get(request);
  // Limits what the reply holds in memory; readyRead empties it into the file as data comes.
  reply_->setReadBufferSize(kReadBufferBytes);
  connect(reply_, &QNetworkReply::redirected, this, [this](const QUrl &to) {
    QUrl from = item_.downloadURL;
    bool downgrade = from.scheme() == QLatin1StringView("https") && to.scheme() != QLatin1StringView("https");
    if (to.host() == from.host() && TRIsUpdateURLAllowed(to) && !downgrade) {
      Q_EMIT reply_->redirectAllowed();
    } else {
      refusedRedirect_ = to.toString();
      reply_->abort();
    }
  });
  connect(reply_, &QNetworkReply::readyRead, this, [this] {
    // With a length of 1000 and 900 bytes written, a block of 200 makes 1100 and ends the download
    // before the block is written. A file that is too short passes here and is left to
    // verifyFile(), which is given the announced length.
    QByteArray data = reply_->readAll();
    // More than announced is not the announced file: stop at once.
    if (file_->size() + data.size() > item_.length) {
      tooLong_ = true;
      // abort() makes the reply finish, and onDownloadFinished() resets file_, so nothing here may
      // touch the file afterwards.
      reply_->abort();
      return;
    }
    // A short write, as on a full disk, also ends in onDownloadFinished(), where the aborted reply
    // counts as a failed download.
    if (file_->write(data) != data.size()) reply_->abort();
  });
  connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64) { updateProgress(received); });
  connect(reply_, &QNetworkReply::finished, this, &TRUpdateInstall::onDownloadFinished);

  // Not modal: the application stays usable while the file comes.
  progress_ = std::make_unique<QProgressDialog>(QString(), tr8("Cancel"), 0, 1000);
  progress_->setWindowTitle(tr8("Updating %1").arg(setup_.appName));
  // The label names the feed's version: shown as text, never as markup.
  auto *label = new QLabel(progress_.get());
  label->setTextFormat(Qt::PlainText);
  progress_->setLabel(label);
  progress_->setWindowModality(Qt::NonModal);
  // Otherwise the dialog would reset and hide itself on reaching 1000, before the reply has
  // finished.
  progress_->setAutoClose(false);
  progress_->setAutoReset(false);
  progress_->setMinimumDuration(0);
  connect(progress_.get(), &QProgressDialog::canceled, this, [this] {
    cancelled_ = true;
    if (reply_) reply_->abort();
  });
  clock_.start();
  updateProgress(0);
  progress_->show();
}

// Finds a part of the installed bundle, among its resources or its executables, not in the staged
// one.
QString TRUpdateInstall::bundlePath(const char *part, bool resource) const {
  std::string bundle = setup_.bundlePath.toStdString();
  return QString::fromStdString(resource ? trovia::bundle::ResourcePath(bundle, part)
                                         : trovia::bundle::ExecutablePath(bundle, part));
}

void TRUpdateInstall::updateProgress(qint64 received) {
  if (!progress_) return;
  QLocale locale;
  // At least one millisecond, so that the first call, right after the clock starts, does not
  // divide by zero.
  double seconds = std::max<qint64>(clock_.elapsed(), 1) / 1000.0;
  // The strings are filled in by one arg() call, so a "%1" inside the feed's version is not taken
  // for a placeholder.
  progress_->setLabelText(tr8("Downloading %1 %2\u2026\n%3 of %4 (%5/s)")
                              .arg(setup_.appName, item_.displayVersion, locale.formattedDataSize(received),
                                   locale.formattedDataSize(item_.length),
                                   locale.formattedDataSize(static_cast<qint64>(received / seconds))));
  // In thousandths, whatever the size: 500 of 2000 bytes gives 250. The smaller of the two counts
  // keeps the value within 1000.
  progress_->setValue(static_cast<int>(1000 * std::min(received, item_.length) / item_.length));
}

void TRUpdateInstall::closeProgress() {
  // Later: this may run inside the dialog's own Cancel signal.
  if (!progress_) return;
  // Hidden rather than closed: a close event makes QProgressDialog emit canceled(), which would
  // mark the install as cancelled.
  progress_->hide();
  // progress_ is null from here on, so later calls of updateProgress() and closeProgress() return
  // at once.
  progress_.release()->deleteLater();
}

// Runs for every end of the download, aborted ones included. The flags set before an abort tell
// the cases apart and are looked at before the reply's error, since an aborted reply has an error
// of its own that would hide the real reason.
void TRUpdateInstall::onDownloadFinished() {
  QNetworkReply *reply = reply_.data();
  reply_ = nullptr;
  // Deletion waits for the event loop, so the error can still be read below.
  reply->deleteLater();
  closeProgress();
  QString partial = file_->fileName();
  // QFile buffers its writes, so a write that fails late may show up only in this flush.
  bool written = file_->flush();
  file_->close();
  file_.reset();

  if (cancelled_) {
    QFile::remove(partial);
    return fail(QString());
  }
  if (!refusedRedirect_.isEmpty()) {
    QFile::remove(partial);
    TRLog(QStringLiteral("Update download redirected to another host: %1").arg(refusedRedirect_));
    return fail(tr8("The update could not be downloaded."),
                tr8("Its address leads to another host: %1").arg(refusedRedirect_));
  }
  if (!tooLong_ && (reply->error() != QNetworkReply::NoError || !written)) {
    QFile::remove(partial);
    return fail(tr8("The update could not be downloaded."), reply->errorString());
  }

  trovia::Error detail;
  // A download that was too long starts out refused and is neither renamed nor verified. Otherwise
  // the file is verified under its final name, the path the installers are given.
  auto refusal = tooLong_ ? trovia::update::Refusal::WrongLength : trovia::update::Refusal::None;
  if (refusal == trovia::update::Refusal::None && QFile::rename(partial, path_))
    refusal = trovia::update::verifyFile(QFile::encodeName(path_).toStdString(), item_.edSignature.toStdString(),
                                         setup_.publicKey.toStdString(), static_cast<uint64_t>(item_.length), &detail);
  else if (refusal == trovia::update::Refusal::None)
    refusal = trovia::update::Refusal::Unreadable;
  if (refusal != trovia::update::Refusal::None) {
    QFile::remove(partial);
    QFile::remove(path_);
    TRLog(QStringLiteral("Update %1 refused: %2 %3")
              .arg(item_.version, QString::fromUtf8(trovia::update::refusalText(refusal)),
                   QString::fromStdString(detail.description)));
    return fail(tr8(TUPDATE_NOT_SIGNED));
  }
  TRLog(QStringLiteral("Update %1 downloaded and verified").arg(item_.version));
  if (setup_.kind == TRInstallKind::Package)
    installPackage();
  else
    installFolder();
}

// Calls `next` once the server is down: at once if there is no host or the server is already
// stopped, otherwise from the host's callback. After the timeout the install fails instead and
// `next` is not called.
void TRUpdateInstall::afterServerStopped(const std::function<void()> &next) {
  // The page is taken while the server still shows it.
  if (host_) page_ = host_->serverPage();
  // Only a server that ran is started again should the install fail.
  serverStopped_ = host_ && !host_->serverStopped();
  Q_EMIT willStopServer();
  if (!host_ || host_->serverStopped()) return next();
  // The context of both the timer and the callback; as a child of the install it goes with it, and
  // neither fires afterwards.
  auto *waiter = new QObject(this);
  // Whichever comes first wins. The waiter lives on until the event loop deletes it, so without
  // this flag a timeout and a stop close together could both act.
  auto done = std::make_shared<bool>(false);
  QTimer::singleShot(kServerStopTimeoutMs, waiter, [this, waiter, done] {
    if (std::exchange(*done, true)) return;
    waiter->deleteLater();
    fail(tr8("The update could not be installed."), tr8("The server did not stop."));
  });
  // `next` is captured by copy, because the caller's function is gone by the time the server has
  // stopped.
  host_->whenServerStopped(waiter, [waiter, next, done] {
    if (std::exchange(*done, true)) return;
    waiter->deleteLater();
    next();
  });
}

void TRUpdateInstall::installPackage() {
  afterServerStopped([this] {
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    connect(process_.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
      onPackageInstalled(code, status == QProcess::CrashExit);
    });
    process_->start(QStringLiteral("pkexec"), {bundlePath("update/install-update", true), path_, item_.edSignature});
    // Waits just for pkexec itself to start, so the time spent on the password does not count.
    if (!process_->waitForStarted(10000)) {
      QString error = process_->errorString();
      process_->disconnect(this);
      process_.reset();
      fail(tr8("The update could not be installed."), error);
    }
  });
}

void TRUpdateInstall::onPackageInstalled(int exitCode, bool crashed) {
  QByteArray output = process_->readAll();
  for (const QByteArray &line : output.trimmed().split('\n'))
    if (!line.isEmpty()) TRLog(QStringLiteral("Update install: %1").arg(QString::fromLocal8Bit(line)));
  // The package is of no use any more, whether it was installed or not.
  QFile::remove(path_);
  // 126: the administrator's password was not given; nothing to tell.
  if (!crashed && exitCode == 126) return fail(QString());
  if (crashed || exitCode != 0) return fail(tr8("The update could not be installed."), lastLine(output));
  // Nothing is staged: the installer has already put the package in place.
  relaunch(QString());
}

void TRUpdateInstall::installFolder() {
  QFileInfo bundle(setup_.bundlePath);
  // Next to the bundle, under a hidden name: for /home/me/Trovia this is /home/me/.Trovia.update-
  // and six characters. mkdtemp() writes those into the buffer itself, so the encoded name is kept
  // in a variable and read back from it.
  QByteArray pattern = QFile::encodeName(bundle.absolutePath() + QStringLiteral("/.") + bundle.fileName() +
                                         QStringLiteral(".update-XXXXXX"));
  if (!mkdtemp(pattern.data())) {
    QString error = QString::fromLocal8Bit(strerror(errno));
    QFile::remove(path_);
    return fail(tr8("The update could not be installed."), error);
  }
  // Set before the unpacking starts, so that fail() removes the folder from here on.
  staged_ = QFile::decodeName(pattern);
  process_ = std::make_unique<QProcess>();
  process_->setProcessChannelMode(QProcess::MergedChannels);
  connect(process_.get(), &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
    onUnpacked(code, status == QProcess::CrashExit);
  });
  process_->start(bundlePath("TroviaUpdate"), {QStringLiteral("unpack"), path_, staged_});
  if (!process_->waitForStarted(10000)) {
    QString error = process_->errorString();
    process_->disconnect(this);
    process_.reset();
    fail(tr8("The update could not be installed."), error);
  }
}

void TRUpdateInstall::onUnpacked(int exitCode, bool crashed) {
  QByteArray output = process_->readAll();
  QFile::remove(path_);
  if (crashed || exitCode != 0) {
    TRLog(QStringLiteral("Update not unpacked: %1").arg(QString::fromLocal8Bit(output.trimmed())));
    return fail(tr8("The update could not be installed."),
                process_->error() == QProcess::FailedToStart ? process_->errorString() : lastLine(output));
  }
  // The signed file is the maker's; still, only a newer Trovia goes in.
  auto info = trovia::bundle::ReadInfo(staged_.toStdString());
  // Read from the unpacked bundle, not from the feed: if the feed promises 120 but the file holds
  // 110 while 115 is installed, it is refused. The same version again is refused too.
  QString version = info ? QString::fromStdString(trovia::bundle::VersionOf(*info)) : QString();
  QString identifier =
      info ? QString::fromStdString(trovia::bundle::ValueOf(*info, trovia::bundle::kIdentifier)) : QString();
  if (!setup_.bundleIdentifier.isEmpty() && identifier != setup_.bundleIdentifier)
    return fail(tr8("The update could not be installed."), tr8("It is not an update of %1.").arg(setup_.appName));
  if (TRCompareVersions(version, setup_.currentVersion) <= 0)
    return fail(tr8("The update could not be installed."),
                tr8("It holds version %1, which is not newer than %2.").arg(version, setup_.currentVersion));
  QFileInfo exe(QString::fromStdString(trovia::bundle::ExecutablePath(staged_.toStdString(), "Trovia")));
  if (!exe.isFile() || !exe.isExecutable())
    return fail(tr8("The update could not be installed."), tr8("It holds no Trovia program."));
  struct stat st;
  // mkdtemp() makes a folder for its owner alone; without the bundle's own mode, other users could
  // not open the program after the swap.
  if (stat(QFile::encodeName(setup_.bundlePath).constData(), &st) == 0)
    chmod(QFile::encodeName(staged_).constData(), st.st_mode & 07777);
  // The server is stopped only now, so the refusals above leave it running.
  afterServerStopped([this] { relaunch(staged_); });
}

void TRUpdateInstall::relaunch(const QString &staged) {
  QStringList args{QStringLiteral("relaunch"), QStringLiteral("--wait"), QString::number(getpid()),
                   QStringLiteral("--bundle"), setup_.bundlePath};
  if (!staged.isEmpty()) args << QStringLiteral("--staged") << staged;
  if (!page_.isEmpty()) args << QStringLiteral("--page") << page_;
  // What follows "--" are the application's own arguments, without the program name, kept apart
  // from the options of the relaunch.
  args << QStringLiteral("--") << QCoreApplication::arguments().mid(1);
  // For a bundle of the user's, the relaunch runs the program of the
  // version in use now, which it then swaps out.
  QString program = bundlePath("TroviaUpdate");
  // Started detached, because it has to outlive this process.
  if (!QProcess::startDetached(program, args))
    return fail(tr8("The update could not be installed."), tr8("%1 cannot be started.").arg(program));
  TRLog(QStringLiteral("Relaunching into %1 %2").arg(setup_.appName, item_.version));
  // Cleared only after a successful start: if the start fails, fail() still has to remove the
  // folder.
  staged_.clear();  // the relaunch owns it now
  ended_ = true;
  Q_EMIT finished(true);
}

// Undoes what was begun and reports the end; an empty message ends the install silently, as after
// a cancel. Calls after the outcome is settled do nothing.
void TRUpdateInstall::fail(const QString &message, const QString &detail) {
  if (ended_) return;
  ended_ = true;
  closeProgress();
  if (!staged_.isEmpty()) QDir(staged_).removeRecursively();
  staged_.clear();
  if (!path_.isEmpty()) QFile::remove(path_);
  // Before the alert, so that the server's return does not depend on the user answering it.
  if (serverStopped_) Q_EMIT serverMayStart();
  if (!message.isEmpty()) TRDialogAlert(TRAlertWarning, message, detail);
  Q_EMIT finished(false);
}
