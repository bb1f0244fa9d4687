// The real application under a Wayland compositor: a headless weston of
// the test's own, the application started on it, its main window on the
// compositor's screen (a screenshot before and after), its server running
// and a clean end.
#include <gtest/gtest.h>

#include <QImage>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>

#include "core/TRProc.h"
#include "desktop_bus.h"
#include "support/child_process.h"
#include "shell_support.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

constexpr const char *kSocket = "trovia-test-wayland";

class WaylandRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunCommand({"sh", "-c", "command -v weston && command -v weston-screenshooter"}).status != 0)
      GTEST_SKIP() << "weston is not installed";
    chmod(runtime.path().c_str(), 0700);
    compositor = std::make_unique<ChildProcess>(
        std::vector<std::string>{"weston", "--backend=headless-backend.so", "--use-pixman", "--debug",
                                 "--socket=" + std::string(kSocket), "--idle-time=0", "--width=1024",
                                 "--height=768"},
        env());
    ASSERT_TRUE(pollUntil([&] { return fs::exists(runtime.path() / kSocket); })) << compositor->output();
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"WAYLAND_DISPLAY", kSocket}, {"QT_QPA_PLATFORM", "wayland"},
            {"DISPLAY", ""}};
  }
  // The compositor's screen now.
  QImage screenshot(const std::string &name) {
    fs::path folder = runtime.path() / name;
    fs::create_directories(folder);
    RunCommand({"sh", "-c", "cd \"$1\" && weston-screenshooter", "sh", folder.string()}, env());
    for (const auto &entry : fs::directory_iterator(folder))
      if (entry.path().extension() == ".png") return QImage(QString::fromStdString(entry.path().string()));
    return QImage();
  }
  // How many pixels differ between two pictures of the same size.
  static long changed(const QImage &a, const QImage &b) {
    long n = 0;
    for (int y = 0; y < a.height(); y += 4)
      for (int x = 0; x < a.width(); x += 4) n += a.pixel(x, y) != b.pixel(x, y);
    return n;
  }

  TempDir runtime;
  PrivateHome home;
  std::unique_ptr<ChildProcess> compositor;
};

TEST_F(WaylandRun, MainWindowShowsAndTheApplicationEndsCleanly) {
  QImage before = screenshot("before");
  ASSERT_FALSE(before.isNull()) << "no screenshot from the compositor";

  std::string app = std::string(TROVIA_BUNDLE_DIR) + "/Contents/Executables/Trovia";
  std::string log = home.path() + "/app.log";
  ChildProcess trovia({"sh", "-c", "exec \"$0\" >>\"$1\" 2>&1", app, log}, env());
  ASSERT_TRUE(pollUntil([] { return TRFindPid("TroviaServer") > 0; })) << ReadFile(log);

  // The window appears on the compositor's screen: a good part of it changes.
  QImage after;
  bool shown = pollUntil([&] {
    static int n = 0;
    after = screenshot("after" + std::to_string(n++));
    return !after.isNull() && after.size() == before.size() && changed(before, after) > 5000;
  });
  EXPECT_TRUE(shown) << ReadFile(log);
  if (const char *folder = getenv("TROVIA_SHOTS")) after.save(QString::fromUtf8(folder) + "/wayland.png");

  pid_t server = TRFindPid("TroviaServer");
  int status = trovia.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(log);
  EXPECT_TRUE(pollUntil([&] { return !processAlive(server); }));
}

}  // namespace
}  // namespace trovia::test
