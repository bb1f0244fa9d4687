// What a check shows: a critical update is said to be one, cannot be
// skipped and is offered again even after a skip; the offer names the size;
// a feed that cannot be had (no server, a server that never answers,
// garbage) ends the check within its time limit with a message, and
// nothing is downloaded or remembered but the time of the check. The
// schedule of automatic checks survives restarts.
#include <QElapsedTimer>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <filesystem>

#include "update/TRUpdate.h"
#include "update/TRUpdateInstall.h"
#include "app/app_support.h"
#include "shell_support.h"
#include "update_support.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

const QString kFeedPath = QStringLiteral("/dl/appcast-linux.xml");

QByteArray criticalFeed(const QString &url) {
  return QStringLiteral(
             "<?xml version='1.0'?><rss version='2.0' "
             "xmlns:sparkle='http://www.andymatuschak.org/xml-namespaces/sparkle'><channel><item>"
             "<title>Version 2.0.0</title><sparkle:version>2.0.0</sparkle:version><sparkle:criticalUpdate/>"
             "<description>&lt;ul&gt;&lt;li&gt;Closes a hole.&lt;/li&gt;&lt;/ul&gt;</description>"
             "<enclosure url='%1' length='3145728' sparkle:edSignature='AAAA'/></item></channel></rss>")
      .arg(url)
      .toUtf8();
}

class Offer : public ::testing::Test {
 protected:
  Offer() { QSettings().setValue(SU_AUTO_CHECK_PREF, false); }

  TRUpdaterSetup setup(const QUrl &feed) {
    TRUpdaterSetup s;
    s.feedURL = feed;
    s.appName = QStringLiteral("Trovia");
    s.currentVersion = QStringLiteral("1.0.0");
    s.publicKey = QString::fromStdString(TestKey::make().publicKey);
    s.bundlePath = QString::fromStdString(dir.path().string());
    return s;
  }

  // One check to its end, every dialog answered with `button`.
  QList<ShownDialog> check(TRUpdater &updater, bool user, const QString &button, qint64 *tookMs = nullptr) {
    DialogDriver driver(button);
    bool finished = false;
    QObject scope;
    QObject::connect(&updater, &TRUpdater::checkFinished, &scope, [&] { finished = true; });
    QElapsedTimer clock;
    clock.start();
    if (user)
      updater.checkForUpdates();
    else
      updater.checkForUpdatesInBackground();
    EXPECT_TRUE(waitUntil([&] { return finished; }, TRUpdater::kFeedTimeoutMs * 4));
    if (tookMs) *tookMs = clock.elapsed();
    pump(200);
    return driver.seen();
  }

  PrivateHome home;
  TempDir dir;
  WebServer web;
};

TEST_F(Offer, CriticalUpdateSaysSoAndCannotBeSkipped) {
  web.set(kFeedPath, {200, criticalFeed(web.url("/dl/trovia_2.0.0_amd64.deb"))});
  TRUpdater updater(setup(QUrl(web.url(kFeedPath))));
  // Skipped before: a critical update is still shown by a background check.
  QSettings().setValue(SU_SKIPPED_PREF, QStringLiteral("2.0.0"));
  QList<ShownDialog> seen = check(updater, false, QStringLiteral("Remind Me Later"));
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, "A critical update of Trovia is available!");
  EXPECT_TRUE(seen[0].informative.startsWith("This is a critical update")) << seen[0].informative.toStdString();
  EXPECT_TRUE(seen[0].informative.contains("Trovia 2.0.0 is now available"));
  EXPECT_TRUE(seen[0].informative.contains("Download size: 3.00 MiB")) << seen[0].informative.toStdString();
  EXPECT_TRUE(seen[0].informative.contains("Closes a hole."));
  EXPECT_EQ(seen[0].buttons, QStringList({"Install Update", "Remind Me Later"}));
  EXPECT_EQ(web.requests("/dl/trovia_2.0.0_amd64.deb"), 0);
}

TEST_F(Offer, FeedThatCannotBeHadEndsTheCheckWithAMessage) {
  // A port that nobody listens on, and a server that takes the connection
  // and never answers.
  quint16 closedPort = [] {
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress::LocalHost));
    return probe.serverPort();
  }();
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
  QList<QTcpSocket *> held;
  QObject::connect(&silent, &QTcpServer::newConnection, [&] {
    while (QTcpSocket *s = silent.nextPendingConnection()) held << s;
  });
  web.set(kFeedPath, {200, QByteArray("\x89PNG\r\n\x1a\n\0\0garbage", 18)});

  struct Case {
    const char *why;
    QUrl feed;
    const char *detail;
  } cases[] = {
      {"nobody listens", QUrl(QStringLiteral("http://127.0.0.1:%1/feed.xml").arg(closedPort)), "refused"},
      {"never answers", QUrl(QStringLiteral("http://127.0.0.1:%1/feed.xml").arg(silent.serverPort())),
       "did not answer within 30 seconds"},
      {"garbage", QUrl(web.url(kFeedPath)), "line 1"},
  };
  for (const Case &c : cases) {
    TRUpdater updater(setup(c.feed));
    qint64 took = 0;
    QList<ShownDialog> seen = check(updater, true, QString(), &took);
    ASSERT_EQ(seen.size(), 1) << c.why;
    EXPECT_EQ(seen[0].text, "Update Error!") << c.why;
    EXPECT_TRUE(seen[0].informative.contains(QLatin1StringView(c.detail))) << c.why << ": "
                                                                          << seen[0].informative.toStdString();
    // Within the limit, with room for a busy machine, and never a hang.
    EXPECT_LT(took, TRUpdater::kFeedTimeoutMs + 30000) << c.why;
    EXPECT_FALSE(updater.isChecking()) << c.why;
    EXPECT_FALSE(updater.isInstalling()) << c.why;
    EXPECT_TRUE(QSettings().value(SU_LAST_CHECK_PREF).toDateTime().isValid()) << c.why;
    EXPECT_FALSE(QSettings().contains(SU_SKIPPED_PREF)) << c.why;
    EXPECT_FALSE(fs::exists(TRUpdateInstall::downloadFolder().toStdString())) << c.why;
  }
  qDeleteAll(held);
}

// The schedule lives in the settings: an updater made after a restart (a
// new one over the same settings file) keeps the interval and the time of
// the last check and schedules from them; with automatic checks off it
// schedules and fetches nothing.
TEST_F(Offer, ScheduleSurvivesRestartsAndOffFetchesNothing) {
  web.set(kFeedPath, {200, criticalFeed(web.url("/dl/trovia_2.0.0_amd64.deb"))});
  const QUrl feed(web.url(kFeedPath));
  {
    TRUpdater first(setup(feed));
    first.setUpdateCheckInterval(3600);
    ASSERT_EQ(check(first, false, QStringLiteral("Remind Me Later")).size(), 1);
  }
  QSettings().sync();
  QSettings onDisk(QSettings().fileName(), QSettings::IniFormat);
  const QDateTime checked = onDisk.value(SU_LAST_CHECK_PREF).toDateTime();
  ASSERT_TRUE(checked.isValid());
  EXPECT_EQ(onDisk.value(SU_INTERVAL_PREF).toDouble(), 3600);

  QSettings().setValue(SU_AUTO_CHECK_PREF, true);
  {
    TRUpdater second(setup(feed));
    EXPECT_EQ(second.updateCheckInterval(), 3600);
    EXPECT_EQ(second.lastUpdateCheckDate(), checked);
    second.scheduleNextCheck();
    ASSERT_TRUE(second.nextCheckDate().isValid());
    EXPECT_NEAR(static_cast<double>(checked.msecsTo(second.nextCheckDate())), 3600e3, 60e3);
  }
  // Overdue (the last check two intervals ago): due a moment after start.
  QSettings().setValue(SU_LAST_CHECK_PREF, QDateTime::currentDateTimeUtc().addSecs(-7200));
  {
    TRUpdater third(setup(feed));
    third.scheduleNextCheck();
    ASSERT_TRUE(third.nextCheckDate().isValid());
    EXPECT_LT(QDateTime::currentDateTimeUtc().msecsTo(third.nextCheckDate()), 60000);
  }
  QSettings().setValue(SU_AUTO_CHECK_PREF, false);
  TRUpdater fourth(setup(feed));
  fourth.scheduleNextCheck();
  EXPECT_FALSE(fourth.nextCheckDate().isValid());
  EXPECT_FALSE(fourth.isChecking());
  EXPECT_EQ(web.requests(kFeedPath), 1);
}

}  // namespace
}  // namespace trovia::test
