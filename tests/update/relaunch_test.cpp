// Whole updates of a bundle in a folder of the user's: the application (the
// test program, run as a bundle's Trovia) checks a feed served by the test,
// installs, stops its server and ends; the relaunch swaps the folders and
// starts the new version, which shows the page the old one had; a new
// version that ends at once is swapped back out.
#include <QSettings>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/TRApp.h"
#include "app/TRAppDelegate.h"
#include "web/TRMainWindow.h"
#include "update/TRUpdate.h"
#include "core/TServer.h"
#include "app/app_support.h"
#include "helper_env.h"
#include "shell_support.h"
#include "update_relaunch.h"
#include "update_support.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

void say(const QString &line) {
  printf("PROBE %s\n", qPrintable(line));
  fflush(stdout);
}

QString shownPage(TRApp &app) {
  TRMainWindow *win = app.mainWindow().window();
  return win ? QUrl(win->mainFrameURL()).path() : QString();
}

// Runs as a bundle's application, started by the tests below or by the
// relaunch: the launch, then the update (first run) or a report of what
// the relaunch brought (later runs).
TEST(UpdateProbe, Run) {
  if (!getenv("TROVIA_UPDATE_PROBE")) GTEST_SKIP() << "run by the relaunch tests";
  // What a relaunch hands over is taken first, as the program does.
  TRRelaunchHandover handover = TRRelaunchHandover::take();
  bool relaunched = !handover.page.isNull() || !handover.result.isNull();
  DialogDriver driver(relaunched ? QString() : QStringLiteral("Install Update"));
  TRApp app;
  app.setRelaunchHandover(std::move(handover));
  TServer &server = app.server();
  TRAppDelegate delegate(app);
  delegate.applicationDidFinishLaunching();
  ASSERT_TRUE(app.updater());
  QString version = app.updater()->currentVersion();
  bool relaunch = false;
  QObject::connect(app.updater(), &TRUpdater::relaunchRequested, [&] { relaunch = true; });
  // Generous limits: they only end waits for what would never come, on a
  // machine that may be busy with other work.
  ASSERT_TRUE(waitUntil([&] { return server.running(); }, 300000));

  if (!relaunched) {
    app.mainWindow().show(trovia::server::Page::About);
    ASSERT_TRUE(waitUntil([&] { return shownPage(app) == QLatin1StringView("/face/about.html"); }, 300000));
    app.updater()->checkForUpdates();
    ASSERT_TRUE(waitUntil([&] { return relaunch; }, 300000));
    say(QStringLiteral("RELAUNCHING FROM %1 SERVER-STOPPED %2").arg(version).arg(server.stopped()));
    // Ends as the application does, its windows gone before the rest.
    delegate.finishTermination();
    return;
  }
  // The test waits for this process to end (it is the relaunch's child,
  // not the test's).
  say(QStringLiteral("PID %1").arg(getpid()));
  // Each state of the server and each page the main window is sent to,
  // for the log: what led to another page than the one handed over.
  QObject::connect(&server, &TServer::stateChanged, [&] {
    say(QStringLiteral("STATE %1 PAGE %2").arg(server.state()).arg(shownPage(app)));
  });
  bool shown = waitUntil([&] { return shownPage(app) == QLatin1StringView("/face/about.html"); }, 300000);
  say(QStringLiteral("SHOWN %1 AFTER WAIT %2").arg(shownPage(app)).arg(shown));
  pump(500);
  QStringList dialogs;
  for (const ShownDialog &d : driver.seen()) dialogs << d.text;
  say(QStringLiteral("VERSION %1 PAGE %2 DIALOGS %3").arg(version, shownPage(app), dialogs.join('|')));
  server.stop();
  waitUntil([&] { return server.stopped(); }, 120000);
  delegate.finishTermination();
}

class Relaunch : public ::testing::Test {
 protected:
  Relaunch() {
    fs::create_directory(apps);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    makeBundle(bundle, self, {});
    fs::create_hard_link(self, bundle + "/Contents/Executables/Trovia");
    fs::create_hard_link(TROVIA_BUNDLE_DIR "/Contents/Executables/TroviaUpdate",
                         bundle + "/Contents/Executables/TroviaUpdate");
    writeBundleInfo(QString::fromStdString(bundle),
                    QStringLiteral("SUFeedURL=%1\nSUPublicEDKey=%2\n")
                        .arg(web.url("/dl/appcast-osx.xml"), QString::fromStdString(key.publicKey)));
    // Checks only when asked.
    fs::create_directories(home.path() + "/config/Trovia");
    std::ofstream(home.path() + "/config/Trovia/Trovia.ini") << "[General]\nSUEnableAutomaticChecks=false\n";
  }

  // Offers `newBundle` as version 2.0.0.
  void offer(const std::string &newBundle) {
    std::string archive = dir.file("Trovia-2.0.0.tar");
    tarBundle(newBundle, archive, true);
    web.set("/dl/appcast-osx.xml",
            {200, feedWith("2.0.0", web.url("/dl/Trovia-2.0.0.tar"), fileSize(archive), signFile(key, archive)), {}});
    web.set("/dl/Trovia-2.0.0.tar", {200, QByteArray::fromStdString(fileText(archive)), {}});
  }

  std::string makeNewBundle(const std::string &program) {
    std::string dirName = dir.file("new/Trovia");
    makeBundle(dirName, fs::read_symlink("/proc/self/exe").string(), {});
    std::ofstream(dirName + "/Contents/Info.ini")
        << bundleInfo("2.0.0", key.publicKey, "SUFeedURL=" + web.url("/dl/appcast-osx.xml").toStdString() + "\n");
    if (program.empty()) {
      fs::create_hard_link(fs::read_symlink("/proc/self/exe"), dirName + "/Contents/Executables/Trovia");
    } else {
      std::ofstream(dirName + "/Contents/Executables/Trovia") << program;
      fs::permissions(dirName + "/Contents/Executables/Trovia", fs::perms::owner_all);
    }
    return dirName;
  }

  // The relaunched version ends on its own after its report; it is waited
  // for, so that it ends as the application does (its home removed, its
  // server stopped) rather than with the test's namespace.
  ~Relaunch() override {
    std::string text = log();
    size_t at = text.rfind("PROBE PID ");
    if (at != std::string::npos) {
      pid_t pid = std::atoi(text.c_str() + at + 10);
      EXPECT_TRUE(waitUntil([&] { return !processAlive(pid); }, 300000)) << "the relaunched version still runs";
    }
  }

  std::string log() const { return ReadFile(home.path() + "/app.log"); }
  bool logHasLine(const std::string &text) const { return log().find(text) != std::string::npos; }
  // Waits for the probe's report of the relaunched version, or for a probe
  // that failed (its test framework says so in the same log), so that a
  // failure ends the wait at once and a slow machine only takes longer.
  bool waitForReport() const {
    waitUntil([&] { return logHasLine("PROBE VERSION") || logHasLine("[  FAILED  ]"); }, 900000);
    return logHasLine("PROBE VERSION");
  }

  std::unique_ptr<ChildProcess> start() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", bundle + "/Contents/Executables/Trovia",
                                 home.path() + "/app.log"},
        // The relaunch passes the environment on (the test filter included).
        std::vector<std::pair<std::string, std::string>>{{"TROVIA_UPDATE_PROBE", "1"},
                                                         {"GTEST_FILTER", "UpdateProbe.Run"}});
  }

  PrivateHome home;
  TempDir dir;
  std::string apps = dir.file("apps");
  std::string bundle = apps + "/Trovia";
  TestKey key = TestKey::make();
  WebServer web;
};

TEST_F(Relaunch, SwapsInTheNewVersionWhichShowsThePageThatWasOpen) {
  offer(makeNewBundle(""));
  auto app = start();
  ASSERT_TRUE(waitForReport()) << log();
  EXPECT_TRUE(logHasLine("PROBE RELAUNCHING FROM 1.0.0 SERVER-STOPPED 1")) << log();
  EXPECT_TRUE(logHasLine("PROBE VERSION 2.0.0 PAGE /face/about.html DIALOGS \n")) << log();
  // The old version goes once the new one is up.
  EXPECT_TRUE(waitUntil([&] { return listFolder(apps) == std::vector<std::string>{"Trovia"}; }, 120000))
      << listFolder(apps).size();
  EXPECT_NE(fileText(bundle + "/Contents/Info.ini").find("CFBundleVersion=2.0.0"), std::string::npos);
  EXPECT_TRUE(listFolder(home.path() + "/cache/Trovia/Updates").empty());
}

TEST_F(Relaunch, GoesBackWhenTheNewVersionEndsAtOnce) {
  offer(makeNewBundle("#!/bin/sh\nexit 3\n"));
  auto app = start();
  ASSERT_TRUE(waitForReport()) << log();
  EXPECT_TRUE(logHasLine("PROBE RELAUNCHING FROM 1.0.0 SERVER-STOPPED 1")) << log();
  EXPECT_TRUE(logHasLine("PROBE VERSION 1.0.0 PAGE /face/about.html DIALOGS The update could not be started.\n"))
      << log();
  EXPECT_EQ(listFolder(apps), std::vector<std::string>{"Trovia"});
  EXPECT_NE(fileText(bundle + "/Contents/Info.ini").find("CFBundleVersion=1.0.0"), std::string::npos);
}

}  // namespace
}  // namespace trovia::test
