/*
 * Checks the feed for a newer version, offers it and starts its installation. The timer or the
 * user starts a check through startCheck; onReplyFinished parses the answer, and offerUpdate asks
 * the user and may call installUpdate, whose outcome leaves as signals. reply_ is set while a
 * check runs and install_ while an installation does, which keeps each to one at a time. The
 * switches, the interval, the last check and the skipped version live in QSettings, and
 * scheduleNextCheck sets the timer from them. The start of the file deals with what a relaunch
 * handed to this process.
 */
#include "update/TRUpdate.h"

#include <QApplication>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "desktop/TRAlert.h"
#include "update/TRAppcast.h"
#include "core/TRLog.h"
#include "update/TRUpdateHost.h"
#include "update/TRUpdateInstall.h"
#include "trovia/msg.h"
#include "update_relaunch.h"

namespace {

// Feeds are small; anything bigger is not one.
constexpr qint64 kMaxFeedBytes = 4 * 1024 * 1024;
// The first scheduled check waits for the launch to settle.
constexpr int kFirstCheckDelayMs = 2000;

QString tr8(const char *text) { return QString::fromStdString(trovia::msg::Translate(text)); }

}  // namespace

// Takes the values out of the environment as well as reading them, so that processes started later
// do not inherit them and act on the same relaunch again.
TRRelaunchHandover TRRelaunchHandover::take() {
  using namespace trovia::update;
  TRRelaunchHandover handover;
  bool ok = false;
  int fd = qEnvironmentVariable(kReadyFdEnv).toInt(&ok);
  // Descriptors 0 to 2 are the standard streams and must not be taken over and closed. An unset
  // variable fails the conversion and leaves ok false.
  if (ok && fd >= 3) {
    // Without this flag a child process would hold the descriptor open after this one has closed
    // it.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    qunsetenv(kReadyFdEnv);
    handover.readyFd.reset(fd);
  }
  // Null where nothing was handed over.
  for (auto [name, value] : {std::pair{kPageEnv, &handover.page}, std::pair{kResultEnv, &handover.result}}) {
    if (!qEnvironmentVariableIsSet(name)) continue;
    *value = qEnvironmentVariable(name, QStringLiteral(""));
    qunsetenv(name);
  }
  return handover;
}


TRUpdater::TRUpdater(TRUpdaterSetup setup)
    : setup_(std::move(setup)), network_(std::make_unique<QNetworkAccessManager>()) {
  // Redirects are followed unless they lead from https to http. The manager is also handed to the
  // installation, so this policy and the timeout hold for requests made through it there.
  network_->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
  network_->setTransferTimeout(kTransferTimeoutMs);
  // Each finished check arms the timer again through scheduleNextCheck, so it never needs to
  // repeat by itself.
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &TRUpdater::checkForUpdatesInBackground);
}

TRUpdater::~TRUpdater() {
  if (reply_) reply_->abort();
}

// Null when the bundle yields no setup. The TRUpdate functions at the end of the file accept that
// null.
std::unique_ptr<TRUpdater> TRUpdater::forBundle(const QString &bundlePath) {
  auto setup = TRUpdaterSetup::forBundle(bundlePath);
  return setup ? std::make_unique<TRUpdater>(std::move(*setup)) : nullptr;
}

void TRUpdater::applicationDidLaunch(TRUpdateHost &host, TRRelaunchHandover handover) {
  using namespace trovia::update;
  if (handover.readyFd) {
    // One byte tells whoever holds the other end that this copy has reached its launch. The
    // descriptor is closed afterwards whether or not the write succeeded.
    [[maybe_unused]] ssize_t n = write(handover.readyFd.get(), "1", 1);
    handover.readyFd.reset();
  }
  const QString &page = handover.page;
  // Only a path on the server is let through: "/page" passes, while "//host/page" would name
  // another host and is ignored, as is an empty value.
  if (page.startsWith(QLatin1Char('/')) && !page.startsWith(QStringLiteral("//"))) host.showServerPage(page);

  QString result = handover.result;
  if (result.isEmpty()) return;
  TRLog(QStringLiteral("Update result: %1").arg(result));
  // The alert waits for the event loop, so this method returns before it opens. The text is
  // captured by value because the handover is gone by then.
  QTimer::singleShot(0, qApp, [result] {
    if (result == QLatin1StringView(kResultRolledBack))
      TRDialogAlert(TRAlertWarning, tr8("The update could not be started."),
                    tr8("The version you had before was put back in its place."));
    else
      TRDialogAlert(TRAlertWarning, tr8("The update could not be installed."), QString());
  });
}

bool TRUpdater::automaticallyChecksForUpdates() const {
  return QSettings().value(SU_AUTO_CHECK_PREF, true).toBool();
}

void TRUpdater::setAutomaticallyChecksForUpdates(bool on) {
  QSettings().setValue(SU_AUTO_CHECK_PREF, on);
  // The new setting takes effect at once: off stops the timer, on starts it afresh.
  scheduleNextCheck();
}

double TRUpdater::updateCheckInterval() const {
  bool ok = false;
  double v = QSettings().value(SU_INTERVAL_PREF, kDefaultInterval).toDouble(&ok);
  // The stored value may be anything, since the settings are a file that can be edited. Text,
  // zero, negative and non-finite values all give the default.
  return ok && std::isfinite(v) && v > 0 ? v : kDefaultInterval;
}

void TRUpdater::setUpdateCheckInterval(double seconds) {
  // A refused value leaves the stored interval and the running timer as they were.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  QSettings().setValue(SU_INTERVAL_PREF, seconds);
  scheduleNextCheck();
}

QDateTime TRUpdater::lastUpdateCheckDate() const {
  return QSettings().value(SU_LAST_CHECK_PREF).toDateTime();
}

// Sets the timer from the settings, replacing any earlier schedule. Anything that changes the
// switch, the interval or the date of the last check has to call it afterwards.
void TRUpdater::scheduleNextCheck() {
  timer_.stop();
  if (!automaticallyChecksForUpdates()) return;
  QDateTime last = lastUpdateCheckDate();
  qint64 delayMs = kFirstCheckDelayMs;
  if (last.isValid()) {
    // The minimum applies only to scheduling; updateCheckInterval still reports the smaller stored
    // value.
    double interval = std::max(updateCheckInterval(), kMinimumScheduleInterval);
    // msecsTo is negative for a past date. With the last check an hour ago and an interval of
    // 86400 seconds, this is -3600000 + 86400000 = 82800000 ms, or 23 hours from now.
    double due = static_cast<double>(QDateTime::currentDateTimeUtc().msecsTo(last)) + interval * 1000.0;
    // An overdue check runs after the short first delay. The upper bound is the longest wait an
    // int of milliseconds can hold, about 24.8 days, and clamping before the cast keeps a huge
    // interval from overflowing.
    delayMs = static_cast<qint64>(std::clamp(due, static_cast<double>(kFirstCheckDelayMs),
                                             static_cast<double>(std::numeric_limits<int>::max())));
  }
  nextCheck_ = QDateTime::currentDateTimeUtc().addMSecs(delayMs);
  timer_.start(static_cast<int>(delayMs));
}

void TRUpdater::checkForUpdates() {
  // A check already under way now shows its outcome.
  if (reply_) {
    // onReplyFinished reads this flag only when the answer is in, so a background check can still
    // become one that reports to the user.
    userInitiated_ = true;
    return;
  }
  startCheck(true);
}

void TRUpdater::checkForUpdatesInBackground() {
  if (reply_) return;
  startCheck(false);
}

// The callers make sure that no check is running; a second call would overwrite reply_ and lose
// track of the first.
void TRUpdater::startCheck(bool userInitiated) {
  userInitiated_ = userInitiated;
  QNetworkRequest request(setup_.feedURL);
  request.setHeader(QNetworkRequest::UserAgentHeader,
                    QStringLiteral("%1/%2").arg(setup_.appName, setup_.currentVersion));
  reply_ = network_->get(request);
  feedProblem_.clear();
  connect(reply_, &QNetworkReply::downloadProgress, reply_, [this, reply = reply_.data()](qint64 received, qint64) {
    if (received <= kMaxFeedBytes) return;
    // Set before abort(), which emits finished at once: onReplyFinished then finds this reason in
    // place of the general text for a cancelled request.
    feedProblem_ = tr8("The update feed is larger than a feed can be.");
    reply->abort();
  });
  // The whole check has one time limit: a server that never answers, or
  // answers a byte at a time, ends it as surely as one that is down.
  auto *deadline = new QTimer(reply_);
  // The timer is a child of the reply and is deleted along with it.
  deadline->setSingleShot(true);
  connect(deadline, &QTimer::timeout, reply_, [this, reply = reply_.data()] {
    feedProblem_ = tr8("The update server did not answer within %1 seconds.").arg(kFeedTimeoutMs / 1000);
    reply->abort();
  });
  deadline->start(kFeedTimeoutMs);
  connect(reply_, &QNetworkReply::finished, this, &TRUpdater::onReplyFinished);
}

void TRUpdater::onReplyFinished() {
  // This runs inside a signal of the reply itself, so the reply may only be deleted later, from
  // the event loop.
  std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(reply_.data(),
                                                                  [](QNetworkReply *r) { r->deleteLater(); });
  // Cleared before any dialog opens, as a dialog runs its own event loop in which another check
  // may start. That check may change userInitiated_, hence the copy on the next line.
  reply_ = nullptr;
  bool user = userInitiated_;
  // Failed checks count too, so a server that is down is asked again after the normal interval and
  // not at once. The date must be stored before scheduleNextCheck reads it.
  QSettings().setValue(SU_LAST_CHECK_PREF, QDateTime::currentDateTimeUtc());
  scheduleNextCheck();

  if (reply->error() != QNetworkReply::NoError) {
    QString detail = feedProblem_.isEmpty() ? reply->errorString() : feedProblem_;
    // Failures always reach the log, but a dialog opens only for a check the user asked for.
    TRLog(QStringLiteral("Update check failed: %1").arg(detail));
    if (user)
      showError(tr8("An error occurred in retrieving update information. Please try again later."), detail);
  } else {
    trovia::Error error;
    auto items = TRParseAppcast(reply->readAll(), &error);
    if (!items) {
      TRLog(QStringLiteral("Update feed not readable: %1").arg(TRErrorText(error)));
      if (user) showError(tr8("An error occurred while parsing the update feed."), TRErrorText(error));
    } else if (auto update = TRNewestUpdate(*items, setup_.currentVersion)) {
      // Unlike the other outcomes, an update found in the background does open a dialog, unless
      // offerUpdate holds it back.
      offerUpdate(*update, user);
    } else if (user) {
      TRDialogInfo(tr8("You\u2019re up to date!"),
                   tr8("%1 %2 is currently the newest version available.").arg(setup_.appName, setup_.currentVersion));
    }
  }
  // Emitted on success and failure alike, after an offer has been answered.
  Q_EMIT checkFinished();
}

void TRUpdater::showError(const QString &message, const QString &detail) {
  TRDialogAlert(TRAlertWarning, tr8("Update Error!"), detail.isEmpty() ? message : message + QLatin1Char('\n') + detail);
}

// Decides whether an update is worth a question, asks it and acts on the answer. An unknown length
// (-1) passes the size test and is left out of the text.
void TRUpdater::offerUpdate(const TRAppcastItem &item, bool userInitiated) {
  QSettings settings;
  // A version the user chose to skip is offered again only when asked, or
  // when it is critical (a security fix is never skipped for good).
  if (!userInitiated && !item.critical && settings.value(SU_SKIPPED_PREF).toString() == item.version) return;
  // An install under way is not offered again.
  if (install_) return;
  // What no update can be is not offered: a feed that announces it is wrong.
  if (item.length > TRUpdateInstall::kMaxUpdateBytes) {
    TRLog(QStringLiteral("Update %1 announces %2 bytes, more than an update can be: not offered")
              .arg(item.version)
              .arg(item.length));
    if (userInitiated)
      showError(tr8("An error occurred while parsing the update feed."),
                tr8("The feed announces %1, more than an update of %2 can be (%3).")
                    .arg(QLocale().formattedDataSize(item.length), setup_.appName,
                         QLocale().formattedDataSize(TRUpdateInstall::kMaxUpdateBytes)));
    return;
  }
  QString info = tr8("%1 %2 is now available\u2014you have %3. Would you like to install it now?")
                     .arg(setup_.appName, item.displayVersion, setup_.currentVersion);
  if (item.critical)
    info = tr8("This is a critical update: it fixes a security problem or a serious fault, and should be "
               "installed now.") +
           QStringLiteral("\n\n") + info;
  if (item.length > 0)
    info += QLatin1Char('\n') + tr8("Download size: %1").arg(QLocale().formattedDataSize(item.length));
  // The dialog shows at most half of the 4000 characters that the notes may have.
  if (!item.releaseNotes.isEmpty())
    info += QStringLiteral("\n\n") + tr8("Release notes:") + QLatin1Char('\n') + item.releaseNotes.left(2000);
  QString title = item.critical ? tr8("A critical update of %1 is available!").arg(setup_.appName)
                                : tr8("A new version of %1 is available!").arg(setup_.appName);
  // A critical update passes no text for the third button, and the test below ignores that answer
  // for it as well.
  int answer = TRDialogInfo(title, info, tr8("Install Update"), tr8("Remind Me Later"),
                            item.critical ? QString() : tr8("Skip This Version"));
  // "Remind Me Later" stores nothing, so the next check offers the same version again. Skipping
  // remembers this one version text only, so a later release is offered as usual.
  if (answer == TRAlertFirstButton)
    installUpdate(item);
  else if (answer == TRAlertThirdButton && !item.critical)
    settings.setValue(SU_SKIPPED_PREF, item.version);
}

void TRUpdater::installUpdate(const TRAppcastItem &item) {
  // Tested again because the offer's dialog ran an event loop, in which another installation may
  // have begun.
  if (install_) return;
  auto *install = new TRUpdateInstall(setup_, item, network_.get(), host_, this);
  install_ = install;
  connect(install, &TRUpdateInstall::willStopServer, this, &TRUpdater::willRelaunchApplication);
  connect(install, &TRUpdateInstall::serverMayStart, this, &TRUpdater::relaunchCancelled);
  connect(install, &TRUpdateInstall::finished, this, [this, install](bool installed) {
    // The object is still emitting its signal here and can't be deleted directly. install_ is
    // cleared before the signals go out, so their receivers find the updater ready for another
    // installation.
    install->deleteLater();
    install_ = nullptr;
    Q_EMIT installFinished(installed);
    // Only a successful installation asks for the relaunch, and only after installFinished has
    // been delivered.
    if (installed) Q_EMIT relaunchRequested();
  });
  // Started after the connections are made, so that a signal sent during start() is not missed.
  install->start();
}

void TRUpdate::checkForUpdate(TRUpdater *u) {
  if (u) u->checkForUpdates();
}

// Without an updater the automatic check reads as off.
bool TRUpdate::getAutoCheck(const TRUpdater *u) { return u && u->automaticallyChecksForUpdates(); }

void TRUpdate::setAutoCheck(TRUpdater *u, bool on) {
  if (u) u->setAutomaticallyChecksForUpdates(on);
}

int TRUpdate::getCheckInterval(const TRUpdater *u) {
  if (!u) return 0;
  // Whole seconds, rounded down: 3600.9 gives 3600. Intervals beyond the range of int are held at
  // its maximum, since casting them would be undefined.
  double v = std::trunc(u->updateCheckInterval());
  return v >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
}

void TRUpdate::setCheckInterval(TRUpdater *u, int seconds) {
  // Zero and negative seconds are dropped by the setter, so the 0 that getCheckInterval gives
  // without an updater does no harm when passed back.
  if (u) u->setUpdateCheckInterval(seconds);
}
