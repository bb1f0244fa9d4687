// Trovia's own log window: the end of the file, what is written after, a
// replaced file, and only plain files.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPointer>
#include <QTest>
#include <QTextBlock>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/TRLogViewer.h"
#include "app_support.h"
#include "support/temp_dir.h"

using namespace trovia::test;

namespace {

void appendLines(const std::string &path, int from, int count) {
  std::ofstream out(path, std::ios::app);
  for (int i = from; i < from + count; ++i) out << "line " << i << " of the server's log\n";
}

QString lastLine(TRLogViewer *viewer) { return viewer->document()->lastBlock().text(); }

TEST(LogViewer, ShowsTheEndAndFollowsTheFile) {
  TempDir dir;
  std::string log = dir.file("server.log");
  // More than the first read: only the end is read, from a line's start.
  appendLines(log, 0, 20000);
  QPointer<TRLogViewer> open;
  QPointer<TRLogViewer> viewer = TRLogViewer::show(open, QString::fromStdString(log), "Server Log");
  EXPECT_EQ(viewer->windowTitle(), "Server Log");
  EXPECT_TRUE(viewer->isReadOnly());
  EXPECT_EQ(lastLine(viewer), "line 19999 of the server's log");
  QString first = viewer->document()->firstBlock().text();
  EXPECT_TRUE(first.startsWith("line ")) << first.toStdString();
  EXPECT_LE(viewer->document()->characterCount(), TRLogViewer::kFirstRead);
  EXPECT_FALSE(viewer->toPlainText().contains("line 0 of"));

  // Written after: shown as it comes, the number of lines kept bounded.
  appendLines(log, 20000, 7000);
  ASSERT_TRUE(waitUntil([&] { return lastLine(viewer) == "line 26999 of the server's log"; }))
      << lastLine(viewer).toStdString();
  EXPECT_LE(viewer->document()->blockCount(), TRLogViewer::kKeptLines);

  // A line not yet ended waits for its end.
  { std::ofstream(log, std::ios::app) << "half a li"; }
  viewer->follow();
  EXPECT_EQ(lastLine(viewer), "line 26999 of the server's log");
  { std::ofstream(log, std::ios::app) << "ne\n"; }
  ASSERT_TRUE(waitUntil([&] { return lastLine(viewer) == "half a line"; }));

  // A new file in its place (a log started again) is shown from its start.
  std::string fresh = dir.file("fresh.log");
  appendLines(fresh, 0, 3);
  std::filesystem::rename(fresh, log);
  ASSERT_TRUE(waitUntil([&] { return viewer->document()->blockCount() == 3; })) << viewer->toPlainText().toStdString();
  EXPECT_EQ(lastLine(viewer), "line 2 of the server's log");

  // A second Open Server Log brings the same window; Escape closes it.
  EXPECT_EQ(TRLogViewer::show(open, QString::fromStdString(log), "Server Log"), viewer.data());
  QTest::keyClick(viewer, Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return viewer.isNull(); }));
}

TEST(LogViewer, OnlyPlainFilesAreRead) {
  TempDir dir;
  std::string target = dir.write("target.log", "secret\n");
  std::string link = dir.file("link.log");
  std::filesystem::create_symlink(target, link);
  std::string fifo = dir.file("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  QPointer<TRLogViewer> open;
  for (const std::string &path : {link, fifo, dir.file("missing.log")}) {
    QPointer<TRLogViewer> viewer = TRLogViewer::show(open, QString::fromStdString(path), "Server Log");
    EXPECT_EQ(viewer->toPlainText(), "The log cannot be read.") << path;
    viewer->close();
    ASSERT_TRUE(waitUntil([&] { return viewer.isNull(); }));
  }
}

}  // namespace
