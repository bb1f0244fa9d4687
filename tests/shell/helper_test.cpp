// Installing and removing the helper daemon through a pkexec stand-in that
// runs the bundle's installer into a temporary root, and the run-user
// command sent to the daemon on a private system bus afterwards.
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "TRAppDelegate.h"
#include "TRHelper.h"
#include "app/app_support.h"
#include "helper_env.h"
#include "shell_support.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

// Stands in for pkexec: FAKE_PKEXEC_MODE "cancel" answers like a dismissed
// dialog (126), "denied" like a refusal (127), "fail" makes the installer
// itself fail; otherwise the installer runs into the temporary root, and
// with FAKE_START_DAEMON the installed daemon is started like the service
// manager would.
constexpr char kFakePkexec[] = R"(#!/bin/sh
echo "$*" >> "$FAKE_ROOT/pkexec.calls"
case "$FAKE_PKEXEC_MODE" in
  cancel) exit 126 ;;
  denied) exit 127 ;;
  fail) echo "install-helper.sh: the service did not start" >&2; exit 1 ;;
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

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeBundleInfo(testBundlePath());
    std::string fake = bin.write("pkexec", kFakePkexec);
    chmod(fake.c_str(), 0755);
    setenv("PATH", (bin.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
    setenv("FAKE_ROOT", root.path().c_str(), 1);
    unsetenv("FAKE_PKEXEC_MODE");
    unsetenv("FAKE_START_DAEMON");
    // A private system bus with the daemon's own policy.
    bus = std::make_unique<PrivateSystemBus>(std::string(TROVIA_BUNDLE_DIR) +
                                             "/Contents/Resources/helper/com.trovia.server.helper.conf");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus->address().c_str(), 1);
    logLines().clear();
  }
  void TearDown() override {
    std::string pid = readFile(root.file("daemon.pid"));
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }
  fs::path installedDaemon() const { return root.path() / "usr/local/libexec/trovia/com.trovia.server.helper"; }

  PrivateHome home;
  TempDir bin, root;
  std::unique_ptr<PrivateSystemBus> bus;
};

TEST_F(HelperTest, DismissedOrRefusedAuthorizationFailsWithoutAnError) {
  for (const char *mode : {"cancel", "denied"}) {
    setenv("FAKE_PKEXEC_MODE", mode, 1);
    QString error;
    EXPECT_FALSE(TRHelper::instance()->installSystemDaemon(&error)) << mode;
    EXPECT_TRUE(error.isNull()) << mode;
    EXPECT_FALSE(TRHelper::instance()->uninstallSystemDaemon(&error)) << mode;
    EXPECT_TRUE(error.isNull()) << mode;
  }
  // The menu actions then show nothing.
  TRAppDelegate delegate;
  DialogDriver driver{QString()};
  delegate.installSystemDaemon();
  delegate.uninstallSystemDaemon();
  pump(300);
  EXPECT_TRUE(driver.seen().isEmpty());
  EXPECT_FALSE(fs::exists(installedDaemon()));
  EXPECT_FALSE(logHas("System daemon installed"));
}

TEST_F(HelperTest, InstallerFailureIsShownWithItsReason) {
  setenv("FAKE_PKEXEC_MODE", "fail", 1);
  QString error;
  EXPECT_FALSE(TRHelper::instance()->installSystemDaemon(&error));
  EXPECT_TRUE(error.contains("the service did not start")) << error.toStdString();

  TRAppDelegate delegate;
  DialogDriver driver{QString()};
  delegate.installSystemDaemon();
  ASSERT_EQ(driver.seen().size(), 1);
  EXPECT_EQ(driver.seen()[0].text, "The system daemon could not be installed.");
  EXPECT_TRUE(driver.seen()[0].informative.contains("the service did not start"));
}

TEST_F(HelperTest, InstallRunsTheInstallerAndSendsTheRunUserTwoSecondsLater) {
  setenv("FAKE_START_DAEMON", "1", 1);
  TRAppDelegate delegate;
  QElapsedTimer clock;
  clock.start();
  delegate.installSystemDaemon();
  EXPECT_TRUE(logHas("System daemon installed"));
  EXPECT_TRUE(fs::exists(installedDaemon()));
  EXPECT_EQ(readFile(root.file("pkexec.calls")),
            testBundlePath().toStdString() + "/Contents/Resources/helper/install-helper.sh install\n");
  ASSERT_TRUE(waitUntil([] { return logHas("Sending helper command: setRunUser"); }, 10000));
  EXPECT_GE(clock.elapsed(), TRHelper::kRunUserDelayMs - 50);
  ASSERT_TRUE(waitUntil([&] { return readFile(root.file("daemon.log")).find("setRunUser") != std::string::npos; }));
  EXPECT_NE(readFile(root.file("daemon.log")).find("Command from uid 0: setRunUser {'userName': <'root'>}"),
            std::string::npos)
      << readFile(root.file("daemon.log"));

  delegate.uninstallSystemDaemon();
  EXPECT_TRUE(logHas("System daemon uninstalled"));
  EXPECT_FALSE(fs::exists(installedDaemon()));
}

TEST_F(HelperTest, RunUserIsLostWhenTheDaemonIsNotUpInTime) {
  QString error;
  ASSERT_TRUE(TRHelper::instance()->installSystemDaemon(&error)) << error.toStdString();
  EXPECT_FALSE(TRHelper::instance()->isHelperRunning());
  ASSERT_TRUE(waitUntil([] { return logHas("Trovia server helper is not running"); }, 10000));
  EXPECT_FALSE(logHas("Sending helper command: setRunUser"));
}

}  // namespace
}  // namespace trovia::test
