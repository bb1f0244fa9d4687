// Installs from a feed served on 127.0.0.1, inside the test process: every
// refusal leaves the bundle, its folder and the download folder as they
// were; the package path runs the real install script through a recording
// pkexec against a private package database.
#include <QDir>
#include <QFile>
#include <QSettings>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "update/TRUpdate.h"
#include "update/TRUpdateInstall.h"
#include "app/app_support.h"
#include "shell_support.h"
#include "update_support.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

const QString kFeedPath = QStringLiteral("/dl/appcast-osx.xml");

// Gives each test an installed bundle of version 1.0.0 and tar files of 2.0.0 and 0.9 to serve as
// updates. A test puts a feed and a file on `web`, makes an updater from setup() and takes it
// through one check with run(). The bundle sits alone in `apps`, so that listing this folder shows
// whatever an install leaves beside it.
class Install : public ::testing::Test {
 protected:
  Install() {
    makeSmallBundle(bundle, "1.0.0", key.publicKey);
    makeSmallBundle(dir.file("v2"), "2.0.0", key.publicKey);
    tarBundle(dir.file("v2"), dir.file("v2.tar"));
    makeSmallBundle(dir.file("v09"), "0.9", key.publicKey);
    tarBundle(dir.file("v09"), dir.file("v09.tar"));
  }

  // The version matches the installed bundle, and the public key is that of `key`: a file signed
  // with `other` has to be refused.
  TRUpdaterSetup setup(TRInstallKind kind, const std::string &bundlePath) {
    TRUpdaterSetup s;
    s.feedURL = QUrl(web.url(kFeedPath));
    s.appName = QStringLiteral("Trovia");
    s.currentVersion = QStringLiteral("1.0.0");
    s.bundleIdentifier = QStringLiteral("com.trovia.desktop");
    s.publicKey = QString::fromStdString(key.publicKey);
    s.bundlePath = QString::fromStdString(bundlePath);
    s.kind = kind;
    return s;
  }

  // `stopAsked` records willRelaunchApplication and `relaunch` records relaunchRequested. last()
  // is empty when no dialog was shown.
  struct Outcome {
    QList<ShownDialog> dialogs;
    bool installed = false, relaunch = false, stopAsked = false;
    QString last() const { return dialogs.isEmpty() ? QString() : dialogs.last().text; }
  };

  // A check with the user interface, answered "Install Update", to its end.
  Outcome run(TRUpdater &updater, const std::function<void()> &onStop = {}) {
    Outcome out;
    DialogDriver driver(QStringLiteral("Install Update"));
    bool checked = false, ended = false;
    // Declared after the variables that the lambdas capture, so it is destroyed before them and
    // takes the connections with it. This lets a test call run() again on the same updater.
    QObject scope;
    QObject::connect(&updater, &TRUpdater::checkFinished, &scope, [&] { checked = true; });
    QObject::connect(&updater, &TRUpdater::installFinished, &scope, [&](bool ok) {
      ended = true;
      out.installed = ok;
    });
    QObject::connect(&updater, &TRUpdater::relaunchRequested, &scope, [&] { out.relaunch = true; });
    QObject::connect(&updater, &TRUpdater::willRelaunchApplication, &scope, [&] {
      out.stopAsked = true;
      // Runs inside the signal, so the test sees the state of things at that very moment.
      if (onStop) onStop();
    });
    updater.checkForUpdates();
    // There are two ways to an end: an install that finished, well or badly, or a check that
    // finished without starting one, as with a broken feed. `checked` alone would not do, as an
    // install may still be running then.
    EXPECT_TRUE(waitUntil([&] { return ended || (checked && !updater.isInstalling()); }, 60000));
    // The dialogs are read only after this pause, so that one shown just after the end signal
    // counts too.
    pump(300);
    out.dialogs = driver.seen();
    return out;
  }

  std::string downloads() const { return TRUpdateInstall::downloadFolder().toStdString(); }

  PrivateHome home;
  TempDir dir;
  // The comma expression creates the folder first and then yields its path. Members are
  // initialised in the order of declaration, so `dir` has to stay above `apps`, and `apps` above
  // `bundle`.
  std::string apps = (fs::create_directory(dir.file("apps")), dir.file("apps"));
  std::string bundle = apps + "/Trovia";
  TestKey key = TestKey::make();
  TestKey other = TestKey::make();
  WebServer web;
};

// Each case spoils one part of an otherwise good offer, then checks the last dialog and that
// nothing on disk has changed.
TEST_F(Install, RefusalsLeaveNothingBehind) {
  QSettings().setValue(SU_AUTO_CHECK_PREF, false);
  std::string good = dir.file("v2.tar"), older = dir.file("v09.tar");
  QByteArray goodBytes = QByteArray::fromStdString(fileText(good));
  // The true size, from which the length cases depart by 10 bytes either way. Their signature is
  // valid for the whole file, so the announced length alone causes the refusal. The case with the
  // older version is the reverse: its length and signature are right, so it gets as far as the
  // install and ends with another message.
  qint64 length = goodBytes.size();
  const QString file = web.url("/dl/Trovia-2.0.0.tar");
  const char *notSigned = "The update is not signed by the maker of Trovia and was not installed.";
  struct Case {
    const char *why;
    QByteArray feed;
    WebServer::Answer answer;
    const char *dialog;
  } cases[] = {
      {"signature of other bytes", feedWith("2.0.0", file, length, signFile(key, older)), {200, goodBytes}, notSigned},
      {"signature by another key", feedWith("2.0.0", file, length, signFile(other, good)), {200, goodBytes}, notSigned},
      {"truncated file", feedWith("2.0.0", file, length, signFile(key, good)), {200, goodBytes.left(length / 2)},
       notSigned},
      {"longer than announced", feedWith("2.0.0", file, length - 10, signFile(key, good)), {200, goodBytes},
       notSigned},
      {"shorter than announced", feedWith("2.0.0", file, length + 10, signFile(key, good)), {200, goodBytes},
       notSigned},
      {"no signature", feedWith("2.0.0", file, length, ""), {200, goodBytes}, notSigned},
      {"no length", feedWith("2.0.0", file, -1, signFile(key, good)), {200, goodBytes}, notSigned},
      {"older version inside", feedWith("2.0.0", file, fileSize(older), signFile(key, older)),
       {200, QByteArray::fromStdString(fileText(older))}, "The update could not be installed."},
      {"redirect to another host", feedWith("2.0.0", file, length, signFile(key, good)),
       {302, {}, file.toUtf8().replace("127.0.0.1", "127.0.0.2")}, "The update could not be downloaded."},
      {"plain http elsewhere", feedWith("2.0.0", "http://example.org/dl/Trovia.tar", length, signFile(key, good)),
       {200, goodBytes}, "The update could not be downloaded."},
      {"feed not XML", "<html>this is no feed", {200, goodBytes}, "Update Error!"},
      {"feed offers an older version", feedWith("0.9", file, fileSize(older), signFile(key, older)),
       {200, goodBytes}, "You\u2019re up to date!"},
  };
  // One updater serves all cases, so a refusal must not keep the next check from making its offer.
  TRUpdater updater(setup(TRInstallKind::Folder, bundle));
  for (const Case &c : cases) {
    web.set(kFeedPath, {200, c.feed, {}});
    web.set("/dl/Trovia-2.0.0.tar", c.answer);
    Outcome out = run(updater);
    // The last dialog counts because a case that gets as far as an offer shows that one first.
    EXPECT_EQ(out.last(), QString::fromUtf8(c.dialog)) << c.why;
    EXPECT_FALSE(out.installed) << c.why;
    EXPECT_FALSE(out.relaunch) << c.why;
    // The application must not be asked to stop for an update that is then refused.
    EXPECT_FALSE(out.stopAsked) << c.why;
    EXPECT_EQ(listFolder(apps), std::vector<std::string>{"Trovia"}) << c.why;
    EXPECT_NE(fileText(bundle + "/Contents/Info.ini").find("CFBundleVersion=1.0.0"), std::string::npos);
    // The folder may be missing, as when the feed itself is refused and no download begins; if it
    // exists, it must be empty.
    EXPECT_TRUE(!fs::exists(downloads()) || listFolder(downloads()).empty()) << c.why;
  }
}

// The download follows a redirect on the same host; the bundle waits,
// unpacked beside the installed one, for the relaunch to swap it in.
TEST_F(Install, FolderPathStagesTheUpdateAndAsksForTheRelaunch) {
  QSettings().setValue(SU_AUTO_CHECK_PREF, false);
  std::string good = dir.file("v2.tar");
  // The signature and size are those of the tar file, though the feed names /latest, which only
  // redirects to it.
  web.set(kFeedPath, {200, feedWith("2.0.0", web.url("/latest"), fileSize(good), signFile(key, good)), {}});
  web.set("/latest", {302, {}, web.url("/dl/Trovia-2.0.0.tar").toUtf8()});
  web.set("/dl/Trovia-2.0.0.tar", {200, QByteArray::fromStdString(fileText(good)), {}});
  TRUpdater updater(setup(TRInstallKind::Folder, bundle));
  Outcome out = run(updater);
  EXPECT_TRUE(out.installed);
  EXPECT_TRUE(out.stopAsked);
  EXPECT_TRUE(out.relaunch);
  EXPECT_EQ(out.dialogs.size(), 1);  // the offer only
  std::vector<std::string> names = listFolder(apps);
  ASSERT_EQ(names.size(), 2u);
  // The staged bundle is expected first in the list, as '.' sorts before 'T'. rfind() from
  // position 0 tests for the prefix; what follows it is left open.
  EXPECT_EQ(names[0].rfind(".Trovia.update-", 0), 0u) << names[0];
  EXPECT_NE(fileText(apps + "/" + names[0] + "/Contents/Info.ini").find("CFBundleVersion=2.0.0"), std::string::npos);
  EXPECT_NE(fileText(bundle + "/Contents/Info.ini").find("CFBundleVersion=1.0.0"), std::string::npos);
  EXPECT_TRUE(listFolder(downloads()).empty());
}

// Adds a package database of its own, which TROVIA_DPKG_ROOT points to, and a pkexec that asks for
// no authorisation. `pkg` is built from `key`, which exists by then because the base class is
// constructed first.
class PackageInstall : public Install {
 protected:
  PackageInstall() {
    fs::create_directory(dir.file("bin"));
    // The script writes its arguments one per line, then becomes the command through exec, so the
    // command's exit status is what the updater sees. The temporary stream closes at the end of
    // the statement, which leaves the file complete before it is run.
    std::ofstream(dir.file("bin/pkexec")) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >\"" << dir.file("pkexec.args")
                                          << "\"\nexec \"$@\"\n";
    fs::permissions(dir.file("bin/pkexec"), fs::perms::owner_all);
    // The folder goes in front, so that this pkexec is found before one the system may have.
    setenv("PATH", (dir.file("bin") + ":" + getenv("PATH")).c_str(), 1);
    setenv("TROVIA_DPKG_ROOT", pkg.root().c_str(), 1);
  }
  ~PackageInstall() override { unsetenv("TROVIA_DPKG_ROOT"); }

  PackageRoot pkg{key};
};

TEST_F(PackageInstall, InstallsThroughPkexecWithTheServerStoppedFirst) {
  QSettings().setValue(SU_AUTO_CHECK_PREF, false);
  std::string deb = pkg.buildPackage("trovia", "2.0.0", "trovia_2.0.0.deb");
  std::string sig = signFile(key, deb);
  web.set(kFeedPath, {200, feedWith("2.0.0", web.url("/dl/trovia_2.0.0.deb"), fileSize(deb), sig), {}});
  web.set("/dl/trovia_2.0.0.deb", {200, QByteArray::fromStdString(fileText(deb)), {}});
  TRUpdater updater(setup(TRInstallKind::Package, pkg.bundle()));
  bool stoppedBeforeInstall = false;
  // pkexec.args appears only when pkexec runs, so its absence at this moment proves that the stop
  // came first. The flag starts as false, so a signal that never comes fails the test as well.
  Outcome out = run(updater, [&] { stoppedBeforeInstall = !fs::exists(dir.file("pkexec.args")); });
  EXPECT_TRUE(out.installed) << (out.dialogs.isEmpty() ? "" : out.dialogs.last().informative.toStdString());
  EXPECT_TRUE(out.relaunch);
  EXPECT_TRUE(stoppedBeforeInstall);
  std::string downloaded = downloads() + "/trovia_2.0.0.deb";
  // Comparing the whole file pins down three arguments and their order: the install script inside
  // the installed bundle, the downloaded package and the signature from the feed.
  EXPECT_EQ(fileText(dir.file("pkexec.args")),
            pkg.bundle() + "/Contents/Resources/update/install-update\n" + downloaded + "\n" + sig + "\n");
  EXPECT_EQ(pkg.installedVersion(), "2.0.0");
  EXPECT_TRUE(listFolder(downloads()).empty());
}

TEST_F(PackageInstall, RefusalOfTheInstallScriptIsShown) {
  QSettings().setValue(SU_AUTO_CHECK_PREF, false);
  // Signed by the maker, but older than what is installed.
  std::string deb = pkg.buildPackage("trovia", "0.9", "trovia_0.9.deb");
  // The feed claims 2.0.0 for a package that is really 0.9, so the offer is made and the signature
  // holds; the versions are left for the install script to compare.
  web.set(kFeedPath, {200, feedWith("2.0.0", web.url("/dl/trovia.deb"), fileSize(deb), signFile(key, deb)), {}});
  web.set("/dl/trovia.deb", {200, QByteArray::fromStdString(fileText(deb)), {}});
  TRUpdater updater(setup(TRInstallKind::Package, pkg.bundle()));
  Outcome out = run(updater);
  EXPECT_FALSE(out.installed);
  EXPECT_FALSE(out.relaunch);
  ASSERT_FALSE(out.dialogs.isEmpty());
  EXPECT_EQ(out.last(), "The update could not be installed.");
  // The dialog has to carry the script's own reason, not just the general failure.
  EXPECT_TRUE(out.dialogs.last().informative.contains("not newer than the installed 1.0.0"))
      << out.dialogs.last().informative.toStdString();
  EXPECT_EQ(pkg.installedVersion(), "1.0.0");
  EXPECT_TRUE(listFolder(downloads()).empty());
}

// A folder of the test's own account gives Folder; a missing path gives Package. The last step
// needs the right to change a file's owner, and the test fails without it.
TEST(InstallKind, ByOwnerAndPlace) {
  TempDir dir;
  EXPECT_EQ(TRInstallKindFor(QString::fromStdString(dir.path().string())), TRInstallKind::Folder);
  EXPECT_EQ(TRInstallKindFor(QStringLiteral("/no/such/bundle")), TRInstallKind::Package);
  // Owned by someone else.
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  // The same path as in the first check: only the owner differs, so the owner decides the answer.
  EXPECT_EQ(TRInstallKindFor(QString::fromStdString(dir.path().string())), TRInstallKind::Package);
}

}  // namespace
}  // namespace trovia::test
