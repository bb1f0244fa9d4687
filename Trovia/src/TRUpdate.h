// Update checks. The updater is our own: it reads the appcast feed named by
// the bundle's "SUFeedURL", compares the newest version there with the
// bundle's "CFBundleVersion", and offers to download a newer one. Without a
// feed address there is no updater and every operation does nothing.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>

class QNetworkAccessManager;
struct TRAppcastItem;
#include <QNetworkReply>

// Settings of the updater in the application's preferences.
inline constexpr const char *SU_AUTO_CHECK_PREF = "SUEnableAutomaticChecks";
inline constexpr const char *SU_INTERVAL_PREF = "SUScheduledCheckInterval";
inline constexpr const char *SU_LAST_CHECK_PREF = "SULastCheckTime";
inline constexpr const char *SU_SKIPPED_PREF = "SUSkippedVersion";
// Bundle information keys.
inline constexpr const char *SU_FEED_URL_KEY = "SUFeedURL";

class TRUpdater : public QObject {
  Q_OBJECT

 public:
  static constexpr double kDefaultInterval = 86400;
  // Scheduled checks never come closer together than this.
  static constexpr double kMinimumScheduleInterval = 60;

  TRUpdater(QUrl feedURL, QString appName, QString currentVersion);
  ~TRUpdater() override;

  // The shared updater, made on first use from the running bundle's
  // information; null when the bundle names no feed.
  static TRUpdater *shared();

  const QUrl &feedURL() const { return feedURL_; }
  const QString &currentVersion() const { return currentVersion_; }

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);
  double updateCheckInterval() const;
  void setUpdateCheckInterval(double seconds);
  QDateTime lastUpdateCheckDate() const;

  // A check with the user interface: every outcome is shown.
  void checkForUpdates();
  // A check in the background: only a new version is shown.
  void checkForUpdatesInBackground();
  // (Re)arms the timer of automatic checks from the settings.
  void scheduleNextCheck();
  bool isChecking() const { return reply_ != nullptr; }

 Q_SIGNALS:
  // A check has ended and its outcome has been shown (tests wait on this).
  void checkFinished();
  // Before the application is relaunched into an update: the owner stops
  // what must not outlive it. (Downloads are opened for the user to
  // install; the updater itself relaunches nothing.)
  void willRelaunchApplication();

 private:
  void startCheck(bool userInitiated);
  void onReplyFinished();
  void showError(const QString &message, const QString &detail);
  void offerUpdate(const TRAppcastItem &item, bool userInitiated);

  QUrl feedURL_;
  QString appName_;
  QString currentVersion_;
  std::unique_ptr<QNetworkAccessManager> network_;
  QPointer<QNetworkReply> reply_;
  bool userInitiated_ = false;
  QTimer timer_;
};

// The thin layer the application and its pages use; each operation does
// nothing (or answers 0 or false) without an updater.
class TRUpdate {
 public:
  static bool hasUpdater();
  static void checkForUpdate();
  static bool getAutoCheck();
  static void setAutoCheck(bool on);
  static int getCheckInterval();
  static void setCheckInterval(int seconds);
};
