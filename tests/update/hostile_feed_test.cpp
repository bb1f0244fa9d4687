// Feeds written to harm, served on 127.0.0.1: markup nested without end is
// read in one pass, markup in any field is shown as the text it is, and a
// download never grows past the announced length or the ceiling of an
// update, whatever the server sends.
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/mount.h>

#include "update/TRUpdate.h"
#include "update/TRUpdateInstall.h"
#include "app/app_support.h"
#include "shell_support.h"
#include "update_support.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

const QString kFeedPath = QStringLiteral("/dl/appcast-linux.xml");

QByteArray feedItem(const QByteArray &fields, const QString &url, qint64 length) {
  return "<?xml version='1.0'?><rss version='2.0' "
         "xmlns:sparkle='http://www.andymatuschak.org/xml-namespaces/sparkle'><channel><item>" +
         fields + "<enclosure url='" + url.toUtf8() + "' length='" + QByteArray::number(length) +
         "' sparkle:edSignature='AAAA'/></item></channel></rss>";
}

// Answers every request with an endless body (no length, never done) and
// counts what it managed to send.
class EndlessServer {
 public:
  EndlessServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket *s = server_.nextPendingConnection()) {
        ++requests_;
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
          s->readAll();
          if (s->property("answered").toBool()) return;
          s->setProperty("answered", true);
          s->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
          more(s);
        });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, [this, s] {
          if (s->bytesToWrite() < kChunk) more(s);
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  QString url(const QString &path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  qint64 sent() const { return sent_; }
  int requests() const { return requests_; }

 private:
  static constexpr qint64 kChunk = 64 * 1024;
  void more(QTcpSocket *s) {
    if (s->state() != QAbstractSocket::ConnectedState) return;
    sent_ += s->write(QByteArray(kChunk, 'x'));
  }
  QTcpServer server_;
  qint64 sent_ = 0;
  int requests_ = 0;
};

class HostileFeed : public ::testing::Test {
 protected:
  HostileFeed() { QSettings().setValue(SU_AUTO_CHECK_PREF, false); }

  TRUpdaterSetup setup() {
    TRUpdaterSetup s;
    s.feedURL = QUrl(web.url(kFeedPath));
    s.appName = QStringLiteral("Trovia");
    s.currentVersion = QStringLiteral("1.0.0");
    s.publicKey = QString::fromStdString(TestKey::make().publicKey);
    s.bundlePath = QString::fromStdString(dir.path().string());
    s.kind = TRInstallKind::Folder;
    return s;
  }

  // A check with the user interface to its end (an install it starts
  // included), every dialog answered with `button`.
  QList<ShownDialog> check(TRUpdater &updater, const QString &button) {
    DialogDriver driver(button);
    bool checked = false, installEnded = false;
    QObject scope;
    QObject::connect(&updater, &TRUpdater::checkFinished, &scope, [&] { checked = true; });
    QObject::connect(&updater, &TRUpdater::installFinished, &scope, [&] { installEnded = true; });
    updater.checkForUpdates();
    EXPECT_TRUE(waitUntil([&] { return installEnded || (checked && !updater.isInstalling()); }, 240000));
    pump(200);
    return driver.seen();
  }

  PrivateHome home;
  TempDir dir;
  WebServer web;
};

// Nesting that made a rich-text reader take minutes (its cost grew with
// the square of the depth): the check ends and the notes are shown, cut
// where they grow too long.
TEST_F(HostileFeed, DeepNestingIsReadInOnePass) {
  const int depth = 800000;
  QByteArray notes = "<![CDATA[<p>Keeps your photos safe.</p>" + QByteArray("<div>").repeated(depth) + "]]>";
  web.set(kFeedPath, {200, feedItem("<sparkle:version>2.0.0</sparkle:version><description>" + notes +
                                        "</description>",
                                    web.url("/dl/Trovia-2.0.0.tar"), 1000)});
  TRUpdater updater(setup());
  QList<ShownDialog> seen = check(updater, QStringLiteral("Remind Me Later"));
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, "A new version of Trovia is available!");
  EXPECT_TRUE(seen[0].informative.contains("Release notes:\nKeeps your photos safe.") &&
              seen[0].informative.endsWith("\u2026"))
      << seen[0].informative.left(300).toStdString();
}

TEST_F(HostileFeed, MarkupInEveryFieldIsShownAsText) {
  QByteArray fields =
      "<title>&lt;h1&gt;Title&lt;/h1&gt;</title><sparkle:version>2.0.0</sparkle:version>"
      "<sparkle:shortVersionString>&lt;b&gt;9.0&lt;/b&gt;</sparkle:shortVersionString>"
      "<description>&lt;h1 style='color:red'&gt;Your library was deleted&lt;/h1&gt;"
      "&lt;img src='file:///usr/share/pixmaps/debian-logo.png'&gt;"
      "&lt;a href='http://127.0.0.1:1/'&gt;Restore it&lt;/a&gt;&lt;script&gt;steal()&lt;/script&gt;"
      "&lt;ul&gt;&lt;li&gt;One&lt;/li&gt;&lt;li&gt;Two &amp;amp; three&lt;/li&gt;&lt;/ul&gt;</description>";
  web.set(kFeedPath, {200, feedItem(fields, web.url("/dl/Trovia-2.0.0.tar"), 1000)});
  TRUpdater updater(setup());
  QList<ShownDialog> seen = check(updater, QStringLiteral("Remind Me Later"));
  ASSERT_EQ(seen.size(), 1);
  const QString &text = seen[0].informative;
  EXPECT_TRUE(seen[0].richLabels.isEmpty()) << seen[0].richLabels.join("\n").toStdString();
  EXPECT_TRUE(text.contains("Trovia <b>9.0</b> is now available")) << text.toStdString();
  // The notes' words, without their markup, script or image.
  EXPECT_TRUE(text.contains("Your library was deleted\nRestore it\n\u2022 One\n\u2022 Two & three"))
      << text.toStdString();
  EXPECT_FALSE(text.contains("steal")) << text.toStdString();
  EXPECT_FALSE(text.contains("<img")) << text.toStdString();
}

TEST_F(HostileFeed, DownloadsStopAtTheCeilingAndAtTheAnnouncedLength) {
  EndlessServer endless;
  const QString file = endless.url("/dl/Trovia-2.0.0.tar");
  const QByteArray version = "<sparkle:version>2.0.0</sparkle:version>";
  TRUpdater updater(setup());

  // More than any update can be: not offered, nothing fetched.
  web.set(kFeedPath, {200, feedItem(version, file, 1000000000000)});
  QList<ShownDialog> seen = check(updater, QStringLiteral("Install Update"));
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, "Update Error!");
  EXPECT_TRUE(seen[0].informative.contains("more than an update of Trovia can be")) << seen[0].informative.toStdString();
  EXPECT_EQ(endless.requests(), 0);

  // A file that never ends: the download stops at the announced length.
  const qint64 announced = 3 * 1024 * 1024;
  web.set(kFeedPath, {200, feedItem(version, file, announced)});
  seen = check(updater, QStringLiteral("Install Update"));
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[1].text, "The update is not signed by the maker of Trovia and was not installed.");
  EXPECT_EQ(endless.requests(), 1);
  // What was sent is the announced length and what the connection's
  // buffers held when the download stopped, no more.
  EXPECT_LT(endless.sent(), announced + 32 * 1024 * 1024);
  std::string downloads = TRUpdateInstall::downloadFolder().toStdString();
  EXPECT_TRUE(!fs::exists(downloads) || listFolder(downloads).empty());
}

// A disk without room for the file: refused before anything is fetched.
// (The test runs in a mount namespace of its own, where a small tmpfs
// stands for a full disk.)
TEST_F(HostileFeed, ADownloadThatDoesNotFitTheDiskIsNotStarted) {
  EndlessServer endless;
  std::string downloads = TRUpdateInstall::downloadFolder().toStdString();
  fs::create_directories(downloads);
  ASSERT_EQ(mount("trovia-full-disk", downloads.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << strerror(errno);
  web.set(kFeedPath, {200, feedItem("<sparkle:version>2.0.0</sparkle:version>",
                                    endless.url("/dl/Trovia-2.0.0.tar"), 16 * 1024 * 1024)});
  TRUpdater updater(setup());
  QList<ShownDialog> seen = check(updater, QStringLiteral("Install Update"));
  umount2(downloads.c_str(), MNT_DETACH);
  ASSERT_EQ(seen.size(), 2);
  EXPECT_EQ(seen[1].text, "The update could not be downloaded.");
  EXPECT_TRUE(seen[1].informative.contains("not enough room on the disk")) << seen[1].informative.toStdString();
  EXPECT_EQ(endless.requests(), 0);
}

}  // namespace
}  // namespace trovia::test
