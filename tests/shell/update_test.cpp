// Update checks: the script commands, the settings, and checks against a
// feed served over HTTP on the loopback interface.
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>

#include <gtest/gtest.h>

#include "app/TRApp.h"
#include "update/TRUpdate.h"
#include "app/app_support.h"
#include "app/web_server.h"
#include "cmd/TRCmd.h"
#include "shell_support.h"

namespace trovia::test {
namespace {

// Where the bundle's feed address points.
const QString kFeedPath = QStringLiteral("/dl/appcast-osx.xml");

// Only sparkle:version varies between feeds. The first literal is wrapped in a QByteArray because
// two plain char pointers cannot be joined with +.
QByteArray feedWith(const char *version) {
  return QByteArray(
             "<?xml version='1.0'?><rss version='2.0' "
             "xmlns:sparkle='http://www.andymatuschak.org/xml-namespaces/sparkle'><channel><item>"
             "<title>New</title><description>Better in every way.</description>"
             "<enclosure url='https://example.org/Trovia.tar.gz' sparkle:version='") +
         version + "'/></item></channel></rss>";
}

class UpdateTest : public ::testing::Test {
 protected:
  // Names the feed (or none) in the bundle, and makes the application's
  // parts, the updater among them, for it.
  void useFeed(bool on) {
    // The bundle's info has to be written before TRApp is made, since the updater is set up from
    // it at that moment. A later change would need a new TRApp.
    writeBundleInfo(testBundlePath(),
                    on ? QStringLiteral("SUFeedURL=%1\nSUPublicEDKey=%2\n").arg(feed.url(kFeedPath), QLatin1String(kKey))
                       : QString());
    app = std::make_unique<TRApp>();
  }
  // A result that tests false becomes Undefined, so a command that fails and one that has nothing
  // to return look the same to the tests.
  QJsonValue run(QJsonArray args) {
    TRCmdResult r = app->commands().run(nullptr, args);
    return r ? *r : QJsonValue(QJsonValue::Undefined);
  }
  static constexpr const char *kKey = "NNPBNP6RsqAWyLB+7s9rWYwjW/+z7Z90I5DGNredO3M=";
  // Runs a check with the user interface and answers its dialog.
  QList<ShownDialog> userCheck(const QString &button) {
    // The driver exists before the check starts, so it is already there when the dialog opens.
    DialogDriver driver(button);
    bool finished = false;
    // Declared after finished and so destroyed before it: the lambda holds finished by reference
    // and must not outlive it.
    QObject scope;  // the connection ends with the block
    QObject::connect(app->updater(), &TRUpdater::checkFinished, &scope, [&] { finished = true; });
    TRUpdate::checkForUpdate(app->updater());
    EXPECT_TRUE(waitUntil([&] { return finished; }));
    // Leaves time for a dialog that opens late, because callers compare the number of dialogs with
    // exactly one.
    pump(100);
    return driver.seen();
  }

  // Members are destroyed in reverse order, so the application goes first, while its server and
  // home folder still exist.
  PrivateHome home;
  WebServer feed;
  std::unique_ptr<TRApp> app;
};

TEST_F(UpdateTest, WithoutAFeedAddressEverythingDoesNothing) {
  useFeed(false);
  EXPECT_FALSE((app->updater() != nullptr));
  EXPECT_FALSE(TRUpdate::getAutoCheck(app->updater()));
  EXPECT_EQ(TRUpdate::getCheckInterval(app->updater()), 0);
  DialogDriver driver{QString()};
  EXPECT_EQ(run({"getUpdateInterval"}), QJsonValue(0));
  EXPECT_EQ(run({"setUpdateInterval", 3600}), QJsonValue(QJsonValue::Undefined));
  EXPECT_EQ(run({"getUpdateInterval"}), QJsonValue(0));
  EXPECT_EQ(run({"checkUpdate"}), QJsonValue(QJsonValue::Undefined));
  // Time for a stray request or dialog to show up; without it the two checks below could pass too
  // early.
  pump(500);
  EXPECT_EQ(feed.requests(), 0);
  EXPECT_TRUE(driver.seen().isEmpty());
  // Empty settings prove that the 3600 above was dropped and not stored for a later launch.
  EXPECT_TRUE(QSettings().allKeys().isEmpty());
}

// The updater exists only with a feed it may use and a key to check files.
TEST_F(UpdateTest, SetupNeedsAnAllowedFeedAndAKey) {
  // With a valid key, https is accepted for an outside host, but plain http only for a literal
  // loopback address: a host name that merely begins with localhost is refused, and so is ftp even
  // to 127.0.0.1. The last four rows break the other half: the key missing, empty or far shorter
  // than kKey, then the feed missing.
  struct Case {
    const char *info;
    bool updater;
  } cases[] = {
      {"SUFeedURL=https://example.org/dl/appcast-osx.xml\nSUPublicEDKey=%1\n", true},
      {"SUFeedURL=http://127.0.0.1:8/dl/appcast-osx.xml\nSUPublicEDKey=%1\n", true},
      {"SUFeedURL=http://[::1]:8/dl/appcast-osx.xml\nSUPublicEDKey=%1\n", true},
      {"SUFeedURL=http://example.org/dl/appcast-osx.xml\nSUPublicEDKey=%1\n", false},
      {"SUFeedURL=http://localhost.example.org/dl/appcast-osx.xml\nSUPublicEDKey=%1\n", false},
      {"SUFeedURL=ftp://127.0.0.1/dl/appcast-osx.xml\nSUPublicEDKey=%1\n", false},
      {"SUFeedURL=https://example.org/dl/appcast-osx.xml\n", false},
      {"SUFeedURL=https://example.org/dl/appcast-osx.xml\nSUPublicEDKey=\n", false},
      {"SUFeedURL=https://example.org/dl/appcast-osx.xml\nSUPublicEDKey=c2hvcnQ=\n", false},
      {"SUPublicEDKey=%1\n", false},
  };
  for (const Case &c : cases) {
    // A row without %1 comes through arg() unchanged, so the key appears only where the row asks
    // for it.
    writeBundleInfo(testBundlePath(), QString::fromLatin1(c.info).arg(QLatin1String(kKey)));
    EXPECT_EQ(TRUpdaterSetup::forBundle(testBundlePath()).has_value(), c.updater) << c.info;
  }
}

TEST_F(UpdateTest, IntervalCommandsFoldAutomaticChecksIntoOneNumber) {
  useFeed(true);
  ASSERT_TRUE((app->updater() != nullptr));
  // The steps share one updater, so each starts from the state the one before left. The script
  // reads the interval while automatic checks are on and 0 while they are off: after 3600, setting
  // 0 reads 0 but keeps 3600 underneath. 7200.9 is cut to 7200, and -5 switches off just as 0
  // does.
  struct Step {
    QJsonArray set;
    int expectRead;
    bool expectAuto;
    int expectInterval;
  } steps[] = {
      {{"setUpdateInterval", 3600}, 3600, true, 3600},
      {{"setUpdateInterval", 0}, 0, false, 3600},  // off; the interval is kept
      {{"setUpdateInterval", 7200.9}, 7200, true, 7200},
      {{"setUpdateInterval", -5}, 0, false, 7200},
      {{"setUpdateInterval", "100"}, 0, false, 7200},  // not a number: ignored
      {{"setUpdateInterval", 100, 1}, 0, false, 7200},  // two arguments: ignored
      {{"setUpdateInterval"}, 0, false, 7200},
      {{"setUpdateInterval", 86400}, 86400, true, 86400},
  };
  for (const Step &s : steps) {
    // Ignored calls return Undefined too, so only the reads that follow tell whether a value was
    // taken.
    EXPECT_EQ(run(s.set), QJsonValue(QJsonValue::Undefined));
    EXPECT_EQ(run({"getUpdateInterval"}), QJsonValue(s.expectRead)) << QJsonDocument(s.set).toJson().toStdString();
    EXPECT_EQ(TRUpdate::getAutoCheck(app->updater()), s.expectAuto);
    EXPECT_EQ(TRUpdate::getCheckInterval(app->updater()), s.expectInterval);
  }
  EXPECT_EQ(QSettings().value(SU_INTERVAL_PREF).toDouble(), 86400);
}

TEST_F(UpdateTest, UserCheckOffersANewerVersionAndRemembersASkip) {
  useFeed(true);
  // Keeps scheduled checks from adding requests of their own, which would upset the exact list of
  // paths compared below.
  TRUpdate::setAutoCheck(app->updater(), false);
  feed.set(kFeedPath, {200, feedWith("2.0")});
  auto seen = userCheck(QStringLiteral("Skip This Version"));
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].title, "Trovia");
  EXPECT_EQ(seen[0].text, "A new version of Trovia is available!");
  EXPECT_TRUE(seen[0].informative.startsWith(
      QStringLiteral("Trovia 2.0 is now available\u2014you have 1.0.0. Would you like to install it now?")));
  EXPECT_TRUE(seen[0].informative.contains("Better in every way."));
  EXPECT_EQ(seen[0].buttons, QStringList({"Install Update", "Remind Me Later", "Skip This Version"}));
  EXPECT_EQ(QSettings().value(SU_SKIPPED_PREF).toString(), "2.0");
  EXPECT_EQ(feed.paths(), QStringList{kFeedPath});
  EXPECT_TRUE(QSettings().value(SU_LAST_CHECK_PREF).toDateTime().isValid());

  // A background check stays quiet about the skipped version; asking again
  // shows it.
  {
    // The block ends this driver before userCheck makes its own.
    DialogDriver driver(QStringLiteral("Remind Me Later"));
    bool finished = false;
    QObject scope;  // the connection ends with the block
    QObject::connect(app->updater(), &TRUpdater::checkFinished, &scope, [&] { finished = true; });
    app->updater()->checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
    pump(200);
    EXPECT_TRUE(driver.seen().isEmpty());
  }
  // A check the user asks for shows 2.0 in spite of the skip, and Remind Me Later leaves the
  // stored skip as it was.
  EXPECT_EQ(userCheck(QStringLiteral("Remind Me Later")).size(), 1);
  EXPECT_EQ(QSettings().value(SU_SKIPPED_PREF).toString(), "2.0");
}

TEST_F(UpdateTest, UserCheckReportsEveryOtherOutcome) {
  useFeed(true);
  TRUpdate::setAutoCheck(app->updater(), false);
  // The running version is 1.0.0, so 0.9 is older and 1.0 counts as equal, the absent third part
  // being no difference. A well-formed feed without items means up to date, while unreadable XML
  // and a 404 are errors.
  struct Case {
    int status;
    QByteArray body;
    const char *text;
  } cases[] = {
      {200, feedWith("0.9"), "You\u2019re up to date!"},
      {200, feedWith("1.0"), "You\u2019re up to date!"},
      {200, "<rss version='2.0'><channel></channel></rss>", "You\u2019re up to date!"},
      {200, "this is not XML", "Update Error!"},
      {404, "<html>missing</html>", "Update Error!"},
  };
  for (const Case &c : cases) {
    feed.set(kFeedPath, {c.status, c.body});
    auto seen = userCheck(QString());
    ASSERT_EQ(seen.size(), 1) << c.body.toStdString();
    EXPECT_EQ(seen[0].text, QString::fromUtf8(c.text)) << c.body.toStdString();
  }
  // The same outcomes stay silent in the background.
  DialogDriver driver{QString()};
  for (const Case &c : cases) {
    feed.set(kFeedPath, {c.status, c.body});
    bool finished = false;
    QObject scope;
    QObject::connect(app->updater(), &TRUpdater::checkFinished, &scope, [&] { finished = true; });
    app->updater()->checkForUpdatesInBackground();
    ASSERT_TRUE(waitUntil([&] { return finished; }));
  }
  pump(200);
  EXPECT_TRUE(driver.seen().isEmpty());
}

TEST_F(UpdateTest, AutomaticCheckRunsSoonAfterLaunchWhenNeverDone) {
  useFeed(true);
  feed.set(kFeedPath, {200, feedWith("3.1")});
  DialogDriver driver(QStringLiteral("Remind Me Later"));
  // Nothing has stored a last check date in this home yet, so the check is due soon instead of
  // after a full interval.
  app->updater()->scheduleNextCheck();
  ASSERT_TRUE(waitUntil([&] { return !driver.seen().isEmpty(); }));
  EXPECT_EQ(driver.seen()[0].text, "A new version of Trovia is available!");
  EXPECT_EQ(feed.requests(), 1);
  // Checked just now: the next one waits for the interval.
  pump(3000);
  EXPECT_EQ(feed.requests(), 1);
}

}  // namespace
}  // namespace trovia::test
