// Files between the pages and the desktop: revealing in the file manager,
// dropped files, the file panels and file inputs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QJsonDocument>
#include <QJsonObject>
#include <QInputDialog>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEngineView>

#include <gio/gio.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "app/TRApp.h"
#include "core/TRCfg.h"
#include "app/TRCommands.h"
#include "desktop/TRLaunchView.h"
#include "web/TRMainWindow.h"
#include "desktop/TRServerAuth.h"
#include "web/TRWebPage.h"
#include "web/TRWindow.h"
#include "core/TServer.h"
#include "app_support.h"
#include "web_support.h"
#include "cmd/TRCmd.h"
#include "cmd/TRCmdContext.h"
#include "jsc/TRWebScript.h"
#include "support/temp_dir.h"
#include "web_server.h"

using namespace trovia::test;

namespace {

TEST_F(WebTest, RevealFileAsksTheFileManagerOrOpensTheFolder) {
  TRMainWindow *main = running();
  // Without a file manager on the bus, the folder opens.
  EXPECT_EQ(eval(main, "trovia('revealFile', '/tmp/some folder/a.jpg', 'ignored')"), "undefined");
  ASSERT_TRUE(waitUntil([&] { return !sink.opened.isEmpty(); }));
  EXPECT_EQ(sink.opened[0], QUrl::fromLocalFile("/tmp/some folder"));
  FakeFileManager manager;
  ASSERT_TRUE(waitUntil([&] { return manager.owned; }));
  EXPECT_EQ(eval(main, "trovia('revealFile', '/tmp/some folder/a.jpg')"), "undefined");
  ASSERT_TRUE(waitUntil([&] { return !manager.shown.isEmpty(); }));
  EXPECT_EQ(manager.shown, QStringList{"file:///tmp/some%20folder/a.jpg"});
  EXPECT_EQ(eval(main, "trovia('revealFile')"), "undefined");
  EXPECT_EQ(sink.opened.size(), 1);
  // A name that is not UTF-8 (the byte E9), in the server's form and as
  // the file URL a page makes of it: the same bytes reach the file manager.
  manager.shown.clear();
  EXPECT_EQ(eval(main, "trovia('revealFile', '/tmp/caf\\udce9 x/b.jpg')"), "undefined");
  EXPECT_EQ(eval(main, "trovia('revealFile', 'file:///tmp/caf%E9%20x/b.jpg')"), "undefined");
  ASSERT_TRUE(waitUntil([&] { return manager.shown.size() == 2; }));
  EXPECT_EQ(manager.shown, QStringList({"file:///tmp/caf%E9%20x/b.jpg", "file:///tmp/caf%E9%20x/b.jpg"}));
  EXPECT_EQ(sink.opened.size(), 1);
}

TEST_F(WebTest, DroppedFilesAreListedUntilAWindowGoes) {
  TRMainWindow *main = running();
  auto drop = [&](const QList<QUrl> &urls, const QString &text) {
    QMimeData data;
    if (!urls.isEmpty()) data.setUrls(urls);
    if (!text.isEmpty()) data.setText(text);
    // Qt delivers a drop only during a real drag, which a test cannot make.
    app.web().windows.noteDrop(&data);
  };
  drop({QUrl::fromLocalFile("/tmp/a b.jpg"), QUrl::fromLocalFile("/tmp/c.pdf")}, "");
  EXPECT_EQ(eval(main, "trovia('dndFiles')"), "[\"/tmp/a b.jpg\",\"/tmp/c.pdf\"]");
  EXPECT_EQ(eval(main, "Array.isArray(trovia('dndFiles'))"), "true");
  drop({}, "just text");
  EXPECT_EQ(eval(main, "trovia('dndFiles')"), "undefined");
  drop({QUrl::fromLocalFile("/tmp/a.jpg")}, "");
  auto *other = new TRWindow(app.web(), "Other", QSize(300, 200));
  other->close();
  pump(300);
  EXPECT_EQ(eval(main, "trovia('dndFiles')"), "undefined");
}

TEST_F(WebTest, ChoosersGiveThePathOrNothingWhileOtherWindowsWork) {
  TRMainWindow *main = running();
  TempDir dir;
  QString file = QString::fromStdString(dir.write("picture one.jpg", "x"));
  QString folder = QString::fromStdString(dir.file("albums"));
  QDir().mkpath(folder + "/inner");
  auto *other = new TRWindow(app.web(), "Other", QSize(400, 300));
  other->show();
  open(other, base() + "/test/blank.html");
  eval(main, "trovia('textSet', 'shared', 'seen')");
  {
    // While the panel is up, another window's page runs and calls the bridge.
    QString fromOther;
    PanelDriver driver([&](QFileDialog *panel) {
      fromOther = eval(other, "trovia('textGet', 'shared')", 10000);
      choose(panel, file);
    });
    EXPECT_EQ(eval(main, "trovia('chooseFile', 'Pick a picture')"), '"' + file + '"');
    EXPECT_EQ(driver.title, "Pick a picture");
    EXPECT_EQ(fromOther, "\"seen\"");
  }
  struct {
    const char *call;
    QString pick;  // empty: cancel
    QString expected;
  } cases[] = {
      {"trovia('chooseFile')", "", "undefined"},
      {"trovia('chooseFile', 'Folder too')", folder, '"' + folder + '"'},
      {"trovia('chooseFolder', 'A folder', 'ignored')", folder + "/inner", '"' + folder + "/inner\""},
      {"trovia('chooseFolder')", "", "undefined"},
  };
  for (auto &c : cases) {
    PanelDriver driver([&](QFileDialog *panel) {
      if (!c.pick.isEmpty()) choose(panel, c.pick);
    });
    EXPECT_EQ(eval(main, c.call), c.expected) << c.call;
    EXPECT_EQ(driver.seen, 1) << c.call;
  }
  {
    // A plain file is never the chosen folder (the panel refuses it).
    PanelDriver driver([&](QFileDialog *panel) { choose(panel, file); });
    EXPECT_EQ(eval(main, "trovia('chooseFolder')"), "undefined");
  }
  // A title that is not text is a failure: one alert, no panel.
  QList<ShownDialog> seen;
  {
    DialogDriver answer("OK");
    EXPECT_EQ(eval(main, "trovia('chooseFile', {})"), "undefined");
    seen += answer.seen();
  }
  ASSERT_EQ(seen.size(), 1);
  EXPECT_EQ(seen[0].text, "Expected a text for the panel title, got an object.");
}


// What the web engine asks the page for when a file input is activated.
class FileInputPage : public TRWebPage {
 public:
  using TRWebPage::TRWebPage;
  using TRWebPage::chooseFiles;
};

TEST_F(WebTest, FileInputsUseTheApplicationsPanel) {
  TempDir dir;
  QString a = QString::fromStdString(dir.write("a.txt", "a")), b = QString::fromStdString(dir.write("b c.txt", "b"));
  FileInputPage page(app.web(), nullptr);
  {
    PanelDriver driver([&](QFileDialog *panel) {
      panel->setDirectory(QString::fromStdString(dir.path().string()));
      panel->findChild<QLineEdit *>("fileNameEdit")->setText("\"a.txt\" \"b c.txt\"");
      waitUntil([&] { return panel->selectedFiles().size() == 2; });
      static_cast<QDialog *>(panel)->accept();
    });
    EXPECT_EQ(page.chooseFiles(QWebEnginePage::FileSelectOpenMultiple, {}, {}), (QStringList{a, b}));
  }
  {
    PanelDriver driver([&](QFileDialog *panel) { choose(panel, a); });
    EXPECT_EQ(page.chooseFiles(QWebEnginePage::FileSelectOpen, {}, {}), QStringList{a});
  }
  {
    PanelDriver driver([](QFileDialog *) {});  // cancelled
    EXPECT_EQ(page.chooseFiles(QWebEnginePage::FileSelectOpen, {}, {}), QStringList{});
    EXPECT_EQ(driver.seen, 1);
  }
}


}  // namespace
