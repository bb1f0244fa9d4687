// Video in the application's own window: the real server serves a library
// folder with a WebM that Debian's ffmpeg makes, the window shows the
// library, a key press opens the video in the viewer, and the application's
// web engine plays it; a seek to the middle plays on from there.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>
#include <QUrl>
#include <QWebEngineView>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "app/TRApp.h"
#include "web/TRMainWindow.h"
#include "desktop/TRMediaPlayer.h"
#include "web/TRWebPage.h"
#include "web/TRWindow.h"
#include "core/TServer.h"
#include "app_support.h"
#include "support/temp_dir.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

// `expression` evaluated in the window's page, as JSON; "<timeout>" when
// the page does not answer.
QString eval(TRWindow *win, const QString &expression) {
  auto result = std::make_shared<std::optional<QString>>();
  win->page()->runJavaScript(
      QStringLiteral("(function(){ var r = (%1); return r === undefined ? 'undefined' : JSON.stringify(r); })()")
          .arg(expression),
      [result](const QVariant &v) { *result = v.toString(); });
  if (!waitUntil([&] { return result->has_value(); }, 3000)) return QStringLiteral("<timeout>");
  return **result;
}

// Makes `file` with Debian's ffmpeg and `args`.
void makeMedia(const fs::path &file, const QStringList &args) {
  QProcess ffmpeg;
  ffmpeg.start("ffmpeg", QStringList{"-nostdin", "-loglevel", "error"} + args + QStringList{QString::fromStdString(file.string())});
  ASSERT_TRUE(waitUntil([&] { return ffmpeg.state() == QProcess::NotRunning; }, 120000));
  ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
}

// Presses Return on the tile `index` of the library page, as a person does.
void openTile(TRWindow *win, int index) {
  eval(win, QStringLiteral("document.querySelectorAll('#grid .tile')[%1].focus(), 1").arg(index));
  win->activateWindow();
  QWidget *target = win->findChild<QWebEngineView *>()->focusProxy();
  ASSERT_NE(target, nullptr);
  QTest::keyClick(target, Qt::Key_Return);
}

// `gdbus` with `args` on the session bus, run while the event loop goes on
// (the application in this process answers it); its output.
QString gdbus(const QStringList &args) {
  QProcess p;
  p.start("gdbus", args);
  if (!waitUntil([&] { return p.state() == QProcess::NotRunning; }, 30000)) return QStringLiteral("<timeout>");
  return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).trimmed();
}

QString playerProperty(const char *name) {
  return gdbus({"call", "--session", "--dest", "org.mpris.MediaPlayer2.trovia", "--object-path", "/org/mpris/MediaPlayer2",
                "--method", "org.freedesktop.DBus.Properties.Get", "org.mpris.MediaPlayer2.Player", name});
}

QString playerCall(const char *method) {
  return gdbus({"call", "--session", "--dest", "org.mpris.MediaPlayer2.trovia", "--object-path", "/org/mpris/MediaPlayer2",
                "--method", QStringLiteral("org.mpris.MediaPlayer2.Player.%1").arg(method)});
}

// The server's library is `folder`, as the user's settings say.
void libraryIs(const fs::path &folder) {
  const fs::path serverData = fs::path(qEnvironmentVariable("XDG_DATA_HOME").toStdString()) / "Trovia" / "Server";
  fs::create_directories(serverData);
  std::ofstream(serverData / "settings.json") << QJsonDocument(QJsonObject{
      {"folders", QJsonArray{QString::fromStdString(folder.string())}}}).toJson().toStdString();
}

::testing::AssertionResult serverRuns(TServer &srv) {
  srv.start();
  if (waitUntil([&] { return srv.running(); }, 60000)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the server did not start: " << srv.error().toStdString();
}

// `win` shows the library page of `folder`, with its `tiles` tiles.
::testing::AssertionResult showsFolder(TRWindow *win, TServer &srv, const fs::path &folder, int tiles) {
  const QString path = QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(folder.string()), "/"));
  win->setMainFrameURL(srv.origin().toString() + "/face/index.html#path=" + path);
  if (waitUntil([&] { return eval(win, "document.querySelectorAll('#grid .tile').length") == QString::number(tiles); }, 60000))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the page shows: " << eval(win, "document.body.innerText").toStdString();
}

}  // namespace

// The desktop's media controls (MPRIS, as the media keys, the sound menu
// and playerctl use it) see what the library page plays in the window, with
// its title and artist, and pause it and skip to the next track.
TEST(PlayInTheWindow, TheDesktopsMediaControlsSeeAndSteerTheMusic) {
  TempDir media;
  makeMedia(media.path() / "a song.ogg", {"-f", "lavfi", "-i", "sine=frequency=330", "-t", "30", "-c:a", "libopus",
                                          "-metadata", "title=Evening Song", "-metadata", "artist=The Testers"});
  makeMedia(media.path() / "b song.mp3", {"-f", "lavfi", "-i", "sine=frequency=550", "-t", "30", "-c:a", "libmp3lame",
                                          "-metadata", "title=Morning Song"});
  libraryIs(media.path());

  TRApp app;
  TServer *srv = &app.server();
  ASSERT_TRUE(serverRuns(*srv));
  app.mainWindow().show(trovia::server::Page::Library);
  TRMainWindow *win = app.mainWindow().window();
  ASSERT_NE(win, nullptr);
  // Its web view comes once the window is drawn.
  ASSERT_TRUE(waitUntil([&] { return win->page() != nullptr; }, 60000));
  ASSERT_TRUE(showsFolder(win, *srv, media.path(), 2));
  openTile(win, 0);
  const QString audio = "document.getElementById('player-audio')";
  ASSERT_TRUE(waitUntil([&] { return eval(win, audio + ".currentTime > 0.3 && !" + audio + ".paused") == "true"; }, 60000));

  ASSERT_TRUE(waitUntil([&] { return playerProperty("PlaybackStatus").contains("'Playing'"); }, 30000))
      << playerProperty("PlaybackStatus").toStdString() << " bridge: " << eval(win, "typeof window.trovia").toStdString()
      << " controls: " << (app.mediaPlayer() ? app.mediaPlayer()->busName().toStdString() : "none");
  QString metadata = playerProperty("Metadata");
  EXPECT_TRUE(metadata.contains("'xesam:title': <'Evening Song'>")) << metadata.toStdString();
  EXPECT_TRUE(metadata.contains("'xesam:artist': <['The Testers']>")) << metadata.toStdString();
  EXPECT_TRUE(metadata.contains("'mpris:length': <int64 30")) << metadata.toStdString();

  playerCall("PlayPause");
  EXPECT_TRUE(waitUntil([&] { return eval(win, audio + ".paused") == "true"; }, 30000));
  EXPECT_TRUE(waitUntil([&] { return playerProperty("PlaybackStatus").contains("'Paused'"); }, 30000));
  playerCall("Next");
  EXPECT_TRUE(waitUntil([&] { return eval(win, "document.getElementById('player-name').textContent") == "\"Morning Song\""; }, 30000));
  EXPECT_TRUE(waitUntil([&] { return playerProperty("Metadata").contains("'Morning Song'"); }, 30000))
      << playerProperty("Metadata").toStdString();

  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
}

// What the application's engine does not play (HEVC, the phones' video,
// whose sound it plays with no picture; Ogg Vorbis) plays in the window
// through the server's conversion.
TEST(PlayInTheWindow, WhatTheEngineCannotPlayIsConverted) {
  TempDir media;
  makeMedia(media.path() / "phone.mp4", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-f", "lavfi", "-i",
                                         "sine=frequency=440", "-t", "20", "-c:v", "libx265", "-preset", "ultrafast",
                                         "-tag:v", "hvc1", "-c:a", "aac"});
  makeMedia(media.path() / "song.ogg", {"-f", "lavfi", "-i", "sine=frequency=330", "-t", "20", "-c:a", "libvorbis"});
  libraryIs(media.path());

  TRApp app;
  TServer *srv = &app.server();
  ASSERT_TRUE(serverRuns(*srv));
  auto *win = new TRWindow(app.web(), "Play", QSize(900, 700));
  win->show();
  ASSERT_TRUE(showsFolder(win, *srv, media.path(), 2));

  openTile(win, 0);
  const QString video = "document.getElementById('viewer-video')";
  EXPECT_TRUE(waitUntil([&] {
    return eval(win, video + ".getAttribute('src').startsWith('/api/stream?') && " + video + ".videoWidth === 320 && " +
                         video + ".currentTime > 0.5") == "true";
  }, 60000)) << eval(win, "[" + video + ".getAttribute('src'), " + video + ".videoWidth, " + video +
                              ".currentTime, document.getElementById('viewer').innerText]")
                        .toStdString();
  eval(win, "document.getElementById('viewer-close').click(), 1");
  ASSERT_TRUE(waitUntil([&] { return eval(win, "document.getElementById('viewer').classList.contains('hidden')") == "true"; }, 30000));

  openTile(win, 1);
  const QString audio = "document.getElementById('player-audio')";
  EXPECT_TRUE(waitUntil([&] {
    return eval(win, audio + ".getAttribute('src').startsWith('/api/stream?') && " + audio + ".currentTime > 0.5") ==
           "true";
  }, 60000)) << eval(win, "[" + audio + ".getAttribute('src'), " + audio + ".currentTime, document.getElementById('player').innerText]")
                        .toStdString();

  delete win;
  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
}

TEST(PlayInTheWindow, AVideoPlaysAndSeeksInTheApplicationsWebEngine) {
  TempDir media;
  makeMedia(media.path() / "clip.webm", {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-f", "lavfi", "-i",
                                         "sine=frequency=440", "-t", "8", "-c:v", "libvpx-vp9", "-b:v", "200k",
                                         "-c:a", "libopus"});
  libraryIs(media.path());

  TRApp app;
  TServer *srv = &app.server();
  ASSERT_TRUE(serverRuns(*srv));
  auto *win = new TRWindow(app.web(), "Play", QSize(900, 700));
  win->show();
  ASSERT_TRUE(showsFolder(win, *srv, media.path(), 1));

  // A person's key press opens it: the engine lets media play after one.
  openTile(win, 0);
  const QString video = "document.getElementById('viewer-video')";
  ASSERT_TRUE(waitUntil([&] {
    return eval(win, video + ".currentTime > 1 && !" + video + ".paused") == "true";
  }, 60000)) << eval(win, "[" + video + ".currentTime, " + video + ".paused, " + video + ".error && " + video +
                              ".error.message, document.getElementById('viewer').innerText]")
                        .toStdString();
  eval(win, video + ".currentTime = 5, 1");
  EXPECT_TRUE(waitUntil([&] { return eval(win, video + ".currentTime > 5.5 && !" + video + ".paused") == "true"; },
                        60000));

  delete win;
  srv->stop();
  ASSERT_TRUE(waitUntil([&] { return srv->stopped(); }, 30000));
}
