// Update checks and installs. The updater is our own: it reads the appcast
// feed named by the bundle's "SUFeedURL", compares the newest version there
// with the bundle's "CFBundleVersion", and offers to install a newer one.
// Update files are signed: the feed gives each file's length and Ed25519
// signature, checked against the bundle's "SUPublicEDKey" before anything
// of the file is used. Without a feed address or a public key there is no
// updater and every operation does nothing; the feed must be https, except
// on the loopback address.
#pragma once

#include <QDateTime>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "trovia/unique_fd.h"
#include "update/TRUpdateSetup.h"

class QNetworkAccessManager;
class TRUpdateHost;
struct TRAppcastItem;

// What a relaunch after an update hands the new version: the pipe to
// report its start on, the server page to show again and the outcome of
// an update that was undone. Taken from the environment once, at the start
// of the program, before any thread or child: the pipe is closed on exec
// from then on, so that it reaches neither the server nor any other child.
struct TRRelaunchHandover {
  trovia::UniqueFd readyFd;
  QString page;    // null when none was handed over
  QString result;  // null when none was handed over

  // What this process was handed; empty for a launch that is no relaunch.
  static TRRelaunchHandover take();
};

class TRUpdater : public QObject {
  Q_OBJECT

 public:
  static constexpr double kDefaultInterval = 86400;
  // Scheduled checks never come closer together than this.
  static constexpr double kMinimumScheduleInterval = 60;
  // A check of the feed ends within this time, answered or not.
  static constexpr int kFeedTimeoutMs = 30000;
  // A download that receives nothing for this long is given up.
  static constexpr int kTransferTimeoutMs = 30000;

  explicit TRUpdater(TRUpdaterSetup setup);
  ~TRUpdater() override;

  // The application around the updater; without one, no server is stopped
  // or waited for and no page is carried over a relaunch. Outlives the
  // updater's work.
  void setHost(TRUpdateHost *host) { host_ = host; }

  // The updater of the bundle at `bundlePath`, from its information; null
  // when the bundle names no feed or no key.
  static std::unique_ptr<TRUpdater> forBundle(const QString &bundlePath);

  // At the end of every launch, with the main window up, updater or not:
  // tells the relaunch of `handover` that the new version started, has
  // `host` show the page that was open before the relaunch and reports an
  // update that was undone.
  static void applicationDidLaunch(TRUpdateHost &host, TRRelaunchHandover handover);

  const TRUpdaterSetup &setup() const { return setup_; }
  const QUrl &feedURL() const { return setup_.feedURL; }
  const QString &currentVersion() const { return setup_.currentVersion; }

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);
  double updateCheckInterval() const;
  void setUpdateCheckInterval(double seconds);
  QDateTime lastUpdateCheckDate() const;
  // When the next automatic check is due; invalid when none is scheduled
  // (automatic checks off, or not scheduled yet).
  QDateTime nextCheckDate() const { return timer_.isActive() ? nextCheck_ : QDateTime(); }

  // A check with the user interface: every outcome is shown.
  void checkForUpdates();
  // A check in the background: only a new version is shown.
  void checkForUpdatesInBackground();
  // (Re)arms the timer of automatic checks from the settings.
  void scheduleNextCheck();
  bool isChecking() const { return reply_ != nullptr; }
  bool isInstalling() const { return install_ != nullptr; }

  // Downloads, verifies and installs `item` (what "Install Update" does).
  void installUpdate(const TRAppcastItem &item);

 Q_SIGNALS:
  // A check has ended and its outcome has been shown (tests wait on this).
  void checkFinished();
  // An update is about to be put in place: the owner stops the server.
  void willRelaunchApplication();
  // The update was not put in place after all: the server may start again.
  void relaunchCancelled();
  // The update is in place and its relaunch is under way: the application
  // ends now, without a question.
  void relaunchRequested();
  // An install has ended, in place (true) or not.
  void installFinished(bool installed);

 private:
  void startCheck(bool userInitiated);
  void onReplyFinished();
  void showError(const QString &message, const QString &detail);
  void offerUpdate(const TRAppcastItem &item, bool userInitiated);

  TRUpdaterSetup setup_;
  TRUpdateHost *host_ = nullptr;
  std::unique_ptr<QNetworkAccessManager> network_;
  QPointer<QNetworkReply> reply_;
  bool userInitiated_ = false;
  QString feedProblem_;  // why the check was cut short, when it was
  QTimer timer_;
  QDateTime nextCheck_;
  QPointer<QObject> install_;  // the TRUpdateInstall under way, a child of the updater
};

// The thin layer the application's pages use; each operation does nothing
// (or answers 0 or false) without an updater (`updater` null).
class TRUpdate {
 public:
  static void checkForUpdate(TRUpdater *updater);
  static bool getAutoCheck(const TRUpdater *updater);
  static void setAutoCheck(TRUpdater *updater, bool on);
  static int getCheckInterval(const TRUpdater *updater);
  static void setCheckInterval(TRUpdater *updater, int seconds);
};
