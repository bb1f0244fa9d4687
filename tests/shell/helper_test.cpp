// Installing and removing the helper daemon through a pkexec stand-in that
// runs the bundle's installer into a temporary root, and the run-user
// command sent to the daemon on a private system bus afterwards.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/TRApp.h"
#include "app/TRAppDelegate.h"
#include "desktop/TRHelper.h"
#include "app/app_support.h"
#include "support/files.h"
#include "support/private_bus.h"
#include "shell_support.h"
#include "core/TRError.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

// Stands in for pkexec and records every call. FAKE_PKEXEC_MODE "cancel"
// answers like a dismissed dialog (126), "denied" like a refusal and
// "noagent" like a desktop without an authentication agent (both 127, told
// apart by the message), "fail" makes the installer itself fail, "slow"
// waits for FAKE_ROOT/go before going on; otherwise the installer runs into
// the temporary root, and with FAKE_START_DAEMON the installed daemon is
// started like the service manager would.
constexpr char kFakePkexec[] = R"(#!/bin/sh
echo "$*" >> "$FAKE_ROOT/pkexec.calls"
case "$FAKE_PKEXEC_MODE" in
  cancel) echo "Error executing command as another user: Request dismissed" >&2; exit 126 ;;
  denied) printf 'Error executing command as another user: Not authorized\n\nThis incident has been reported.\n' >&2; exit 127 ;;
  noagent) echo "Error executing command as another user: No authentication agent found." >&2; exit 127 ;;
  fail) echo "install-helper.sh: the service did not start" >&2; exit 1 ;;
  slow) while [ ! -e "$FAKE_ROOT/go" ]; do sleep 0.05; done ;;
esac
script=$1; action=$2
"$script" "$action" --root "$FAKE_ROOT" || exit $?
if [ "$action" = install ] && [ -n "$FAKE_START_DAEMON" ]; then
  mkdir -p "$FAKE_ROOT/state"
  "$FAKE_ROOT/usr/local/libexec/trovia/com.trovia.server.helper" --debug --state-dir "$FAKE_ROOT/state" \
    > "$FAKE_ROOT/daemon.log" 2>&1 &
  echo $! > "$FAKE_ROOT/daemon.pid"
fi
exit 0
)";

// The bus policy the installer writes, kept by the build beside the bundle.
const std::string kHelperPolicy =
    fs::path(TROVIA_BUNDLE_DIR).parent_path().string() + "/helper/com.trovia.server.helper.conf";

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty answer means only root can change the bundle; otherwise it names the place at
    // fault. Skipping leaves SetUp at once, but TearDown still runs, with most of the fixture not
    // set up.
    if (std::string at = NotRootOnly(testBundlePath().toStdString()); !at.empty())
      GTEST_SKIP() << "the daemon cannot be installed from this build's bundle: " << at
                   << " can be changed by others than root";
    writeBundleInfo(testBundlePath());
    std::string fake = bin.write("pkexec", kFakePkexec);
    chmod(fake.c_str(), 0755);
    setenv("PATH", (bin.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("FAKE_ROOT", root.path().c_str(), 1);
    // The environment belongs to the whole process, so a mode set by an earlier test would
    // otherwise carry over into this one.
    unsetenv("FAKE_PKEXEC_MODE");
    unsetenv("FAKE_START_DAEMON");
    // A private system bus with the daemon's own policy.
    bus = std::make_unique<PrivateSystemBus>(kHelperPolicy);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    // The log is shared by the tests of this program; a line left from an earlier one could
    // satisfy or break a logHas check.
    logLines().clear();
    app = std::make_unique<TRApp>();
  }
  void TearDown() override {
    // The pid file is written only when FAKE_START_DAEMON is set; without it there is nothing to
    // stop. stoi ignores the line break that echo adds.
    std::string pid = ReadFile(root.file("daemon.pid"));
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }
  TRHelper *helper() { return app->helper(); }
  fs::path installedDaemon() const { return root.path() / "usr/local/libexec/trovia/com.trovia.server.helper"; }
  int pkexecCalls() const {
    std::string calls = ReadFile(root.file("pkexec.calls"));
    return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  }

  PrivateHome home;
  TempDir bin, root;
  std::unique_ptr<PrivateSystemBus> bus;
  std::unique_ptr<TRApp> app;
};

TEST_F(HelperTest, DismissedOrRefusedAuthorizationFailsWithoutAnError) {
  for (const char *mode : {"cancel", "denied"}) {
    setenv("FAKE_PKEXEC_MODE", mode, 1);
    trovia::Error error;
    EXPECT_FALSE(helper()->installSystemDaemon(&error)) << mode;
    // False with an empty error is how the helper says that the user declined: the caller has
    // nothing to report.
    EXPECT_TRUE(error.description.empty()) << mode;
    EXPECT_FALSE(helper()->uninstallSystemDaemon(&error)) << mode;
    EXPECT_TRUE(error.description.empty()) << mode;
  }
  // The menu actions then show nothing.
  TRAppDelegate delegate(*app);
  // The mode is still "denied" from the last round of the loop, so both menu actions below meet a
  // refusal.
  DialogDriver driver{QString()};
  delegate.installSystemDaemon();
  delegate.uninstallSystemDaemon();
  // Gives a dialog that opens late the time to show up before its absence is checked.
  pump(300);
  EXPECT_TRUE(driver.seen().isEmpty());
  EXPECT_FALSE(fs::exists(installedDaemon()));
  EXPECT_FALSE(logHas("System daemon installed"));
}

TEST_F(HelperTest, InstallerFailureIsShownWithItsReason) {
  setenv("FAKE_PKEXEC_MODE", "fail", 1);
  trovia::Error error;
  EXPECT_FALSE(helper()->installSystemDaemon(&error));
  // The reason comes from what the installer wrote to its error output, carried through into the
  // error's text.
  EXPECT_TRUE(TRErrorText(error).contains("the service did not start")) << error.description;

  TRAppDelegate delegate(*app);
  DialogDriver driver{QString()};
  delegate.installSystemDaemon();
  ASSERT_EQ(driver.seen().size(), 1);
  EXPECT_EQ(driver.seen()[0].text, "The system daemon could not be installed.");
  EXPECT_TRUE(driver.seen()[0].informative.contains("the service did not start"));
}

TEST_F(HelperTest, InstallRunsTheInstallerAndSendsTheRunUserTwoSecondsLater) {
  setenv("FAKE_START_DAEMON", "1", 1);
  TRAppDelegate delegate(*app);
  // Started before the installation, so the measured time includes the installer's own run. The
  // check further down is therefore a lower bound only, with 50 ms of slack.
  QElapsedTimer clock;
  clock.start();
  delegate.installSystemDaemon();
  EXPECT_TRUE(logHas("System daemon installed"));
  EXPECT_TRUE(fs::exists(installedDaemon()));
  // Comparing the whole file shows that there was exactly one call, with the installer's full path
  // inside the bundle and no further arguments.
  EXPECT_EQ(ReadFile(root.file("pkexec.calls")),
            testBundlePath().toStdString() + "/Contents/Resources/helper/install-helper.sh install\n");
  ASSERT_TRUE(waitUntil([] { return logHas("Sending helper command: setRunUser"); }));
  EXPECT_GE(clock.elapsed(), TRHelper::kRunUserDelayMs - 50);
  // The application's log shows only that the command was sent. The daemon is another process, so
  // its log needs a wait of its own.
  ASSERT_TRUE(waitUntil([&] { return ReadFile(root.file("daemon.log")).find("setRunUser") != std::string::npos; }));
  // The expected line names uid 0 and root, so it matches only when the tests themselves run as
  // root.
  EXPECT_NE(ReadFile(root.file("daemon.log")).find("Command from uid 0: setRunUser {'userName': <'root'>}"),
            std::string::npos)
      << ReadFile(root.file("daemon.log"));

  delegate.uninstallSystemDaemon();
  EXPECT_TRUE(logHas("System daemon uninstalled"));
  EXPECT_FALSE(fs::exists(installedDaemon()));
}

TEST_F(HelperTest, RunUserIsLostWhenTheDaemonIsNotUpInTime) {
  trovia::Error error;
  // Nothing starts the daemon here, yet the installation counts as a success: the run user is sent
  // later and its outcome does not change the result.
  ASSERT_TRUE(helper()->installSystemDaemon(&error)) << error.description;
  EXPECT_FALSE(helper()->isHelperRunning());
  ASSERT_TRUE(waitUntil([] { return logHas("Trovia server helper is not running"); }));
  EXPECT_FALSE(logHas("Sending helper command: setRunUser"));
}

TEST_F(HelperTest, WithoutAnAuthenticationAgentTheUserLearnsWhy) {
  setenv("FAKE_PKEXEC_MODE", "noagent", 1);
  trovia::Error error;
  EXPECT_FALSE(helper()->installSystemDaemon(&error));
  // Only the part after pkexec's own "Error executing command as another user: " reaches the user.
  EXPECT_EQ(TRErrorText(error), "Administrator rights could not be requested.\nNo authentication agent found.");
  EXPECT_TRUE(logHas("Administrator rights not granted: No authentication agent found."));

  TRAppDelegate delegate(*app);
  DialogDriver driver{QString()};
  delegate.uninstallSystemDaemon();
  ASSERT_EQ(driver.seen().size(), 1);
  // The dialog splits the error at its line break: the first line becomes the text and the rest
  // the informative text.
  EXPECT_EQ(driver.seen()[0].text, "Administrator rights could not be requested.");
  EXPECT_EQ(driver.seen()[0].informative, "No authentication agent found.");
  // A refusal is logged only.
  setenv("FAKE_PKEXEC_MODE", "denied", 1);
  logLines().clear();
  // Emptied so that the check below sees what this call leaves, not the description from the call
  // before.
  error = trovia::Error();
  EXPECT_FALSE(helper()->installSystemDaemon(&error));
  EXPECT_TRUE(error.description.empty());
  EXPECT_TRUE(logHas("Administrator rights not granted: Not authorized"));
}

TEST_F(HelperTest, ASecondRequestWhileOneRunsDoesNothing) {
  setenv("FAKE_PKEXEC_MODE", "slow", 1);
  // The starting values are the opposite of what is expected. The filled-in error would show any
  // write by the rejected calls, and the result starts as true so that false can only come from
  // the second request.
  trovia::Error secondError{trovia::kErrorDomain, 0, "untouched"};
  bool secondResult = true, wasBusy = false;
  QTimer::singleShot(300, [&] {
    wasBusy = helper()->isBusy();
    secondResult = helper()->installSystemDaemon(&secondError);
    helper()->uninstallSystemDaemon(&secondError);
    // Written last, so the first installation is still waiting during both rejected calls.
    std::ofstream(root.file("go")) << "";
  });
  trovia::Error error;
  EXPECT_TRUE(helper()->installSystemDaemon(&error)) << error.description;
  EXPECT_TRUE(wasBusy);
  EXPECT_FALSE(secondResult);
  EXPECT_EQ(secondError.description, "untouched");
  // Neither rejected request got as far as pkexec.
  EXPECT_EQ(pkexecCalls(), 1);
  EXPECT_FALSE(helper()->isBusy());
  EXPECT_TRUE(fs::exists(installedDaemon()));
}

TEST_F(HelperTest, QuittingDuringAnInstallNeverReportsSuccess) {
  setenv("FAKE_PKEXEC_MODE", "slow", 1);
  TRAppDelegate delegate(*app);
  // The file "go" is never written in this test, so the installer cannot finish by itself. Only
  // the exit of the event loop ends the wait, and the call has to return without a result to
  // report.
  QTimer::singleShot(300, [] { QCoreApplication::exit(0); });
  delegate.installSystemDaemon();
  EXPECT_EQ(pkexecCalls(), 1);
  EXPECT_TRUE(logHas("System daemon installation interrupted: the application quit"));
  EXPECT_FALSE(logHas("System daemon installed"));
  EXPECT_FALSE(helper()->isBusy());
  pump(200);
  EXPECT_FALSE(logHas("Sending helper command: setRunUser"));
  EXPECT_FALSE(logHas("Trovia server helper is not running"));
}

TEST_F(HelperTest, AUserWritableBundleSaysWhyItCannotInstall) {
  // The bundle SetUp accepted has no blocker, so the refusals below come from the writable folder
  // alone.
  EXPECT_EQ(helper()->installBlocker(), "");
  TempDir bundle;
  fs::create_directories(bundle.path() / "Contents/Executables");
  // Set with chmod because the mode of a newly created folder is cut down by the umask.
  chmod(bundle.path().c_str(), 0777);  // anyone may write to the bundle's folder
  // This local object hides the fixture's helper() for the rest of the test.
  TRHelper helper(QString::fromStdString(bundle.path().string()));
  QString why = helper.installBlocker();
  EXPECT_TRUE(why.startsWith("The system daemon cannot be installed from this copy of Trovia.\n")) << why.toStdString();
  EXPECT_TRUE(why.endsWith(" can be changed by others than root.")) << why.toStdString();
  trovia::Error error;
  EXPECT_FALSE(helper.installSystemDaemon(&error));
  EXPECT_EQ(TRErrorText(error), why);
  // Its installer would run as root for removing as well.
  trovia::Error removeError;
  EXPECT_FALSE(helper.uninstallSystemDaemon(&removeError));
  EXPECT_TRUE(TRErrorText(removeError).startsWith("The system daemon cannot be removed from this copy of Trovia.\n"))
      << removeError.description;
  // The folders are checked before rights are asked for, so neither refusal shows the user an
  // authentication dialog.
  EXPECT_EQ(pkexecCalls(), 0);
  EXPECT_TRUE(logHas(why));

  // Below folders only root may change, the first folder at fault is named.
  fs::path inBuild = fs::path(TROVIA_BUNDLE_DIR).parent_path() / ("writable-bundle-" + std::to_string(getpid()));
  fs::path exec = inBuild / "Contents/Executables";
  fs::create_directories(exec);
  chmod(exec.c_str(), 0777);
  // The answer names the resolved path, hence canonical. Contents passes, so the folder below it
  // is the first at fault.
  EXPECT_EQ(TRFirstNotRootOnly(QString::fromStdString(inBuild.string()), {"Contents", "Contents/Executables"}),
            QString::fromStdString(fs::canonical(exec).string()) + " can be changed by others than root");
  chmod(exec.c_str(), 0755);
  EXPECT_EQ(TRFirstNotRootOnly(QString::fromStdString(inBuild.string()), {"Contents", "Contents/Executables"}), "");
  // A missing part is reported as such and does not pass as unchangeable. canonical fails for a
  // path that does not exist, so the last name is appended by hand.
  EXPECT_EQ(TRFirstNotRootOnly(QString::fromStdString(inBuild.string()), {"Contents/Executables/missing"}),
            QString::fromStdString(fs::canonical(exec).string()) + "/missing is missing");
  // A failed EXPECT does not leave the test, so the folder is removed even then.
  fs::remove_all(inBuild);

  // A sticky folder above the bundle (as /tmp is) keeps root's entries in
  // place; a folder above that others may write without it, or a sticky
  // folder inside the bundle, does not.
  fs::path top = fs::path(TROVIA_BUNDLE_DIR).parent_path() / ("sticky-" + std::to_string(getpid()));
  fs::path below = top / "Trovia", inner = below / "Contents/Executables";
  fs::create_directories(inner);
  const QString real = QString::fromStdString(fs::canonical(top).string());
  const QStringList parts = {"Contents", "Contents/Executables"};
  chmod(top.c_str(), 01777);
  EXPECT_EQ(TRFirstNotRootOnly(QString::fromStdString(below.string()), parts), "");
  // Without the sticky bit anyone who may write here can rename the bundle's folder and put
  // another in its place.
  chmod(top.c_str(), 0777);
  EXPECT_EQ(TRFirstNotRootOnly(QString::fromStdString(below.string()), parts),
            real + " can be changed by others than root");
  // Back to the mode that passed before, so the inner folder is the only one left at fault.
  chmod(top.c_str(), 01777);
  // The sticky bit only protects entries that exist. Others could still add files of their own
  // among the bundle's programs, so inside the bundle it does not help.
  chmod(inner.c_str(), 01777);
  EXPECT_EQ(TRFirstNotRootOnly(QString::fromStdString(below.string()), parts),
            real + "/Trovia/Contents/Executables can be changed by others than root");
  fs::remove_all(top);
}

}  // namespace
}  // namespace trovia::test
