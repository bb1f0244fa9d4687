// The install script from the bundle, installing into private roots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "helper_env.h"

namespace fs = std::filesystem;
using namespace trovia::test;

namespace {

const std::string kScript = std::string(HELPER_BUNDLE_DIR) + "/Contents/Resources/helper/install-helper.sh";
const std::string kDaemon = std::string(HELPER_BUNDLE_DIR) + "/Contents/Executables/com.trovia.server.helper";
const std::string kSource = HELPER_SOURCE_DIR;

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

unsigned modeOf(const fs::path &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A systemctl first on PATH that only records that it was called.
class FakeSystemctl {
 public:
  FakeSystemctl() {
    std::string script = dir_.write("systemctl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    chmod(script.c_str(), 0755);
  }
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"PATH", dir_.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  }
  bool called() const { return fs::exists(dir_.path() / "calls"); }

 private:
  TempDir dir_;
};

struct Installed {
  fs::path exe, unit, wants, policy;
  explicit Installed(const fs::path &root)
      : exe(root / "usr/local/libexec/trovia/com.trovia.server.helper"),
        unit(root / "etc/systemd/system/com.trovia.server.helper.service"),
        wants(root / "etc/systemd/system/multi-user.target.wants/com.trovia.server.helper.service"),
        policy(root / "usr/share/dbus-1/system.d/com.trovia.server.helper.conf") {}
};

TEST(Installer, InstallsReinstallsAndRemovesInARoot) {
  TempDir root;
  FakeSystemctl systemctl;
  Installed at(root.path());
  for (int round = 0; round < 2; ++round) {  // a second install replaces the first
    RunResult r = RunCommand({"sh", kScript, "install", "--root", root.path().string()}, systemctl.env());
    ASSERT_EQ(exitCode(r.status), 0) << r.output;
    EXPECT_EQ(ReadFile(at.exe), ReadFile(kDaemon));
    EXPECT_EQ(ReadFile(at.unit), ReadFile(kSource + "/com.trovia.server.helper.service"));
    EXPECT_EQ(ReadFile(at.policy), ReadFile(kSource + "/com.trovia.server.helper.conf"));
    EXPECT_EQ(modeOf(at.exe), 0755u);
    EXPECT_EQ(modeOf(at.unit), 0644u);
    EXPECT_EQ(modeOf(at.policy), 0644u);
    EXPECT_EQ(fs::read_symlink(at.wants), "/etc/systemd/system/com.trovia.server.helper.service");
  }
  size_t files = 0;
  for (const auto &e : fs::recursive_directory_iterator(root.path()))
    if (!e.is_directory()) ++files;
  EXPECT_EQ(files, 4u);  // no temporary copies left behind

  RunResult r = RunCommand({"sh", kScript, "uninstall", "--root", root.path().string() + "/"}, systemctl.env());
  ASSERT_EQ(exitCode(r.status), 0) << r.output;
  for (const fs::path &p : {at.exe, at.unit, at.wants, at.policy}) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_FALSE(fs::exists(at.exe.parent_path()));
  // Uninstalling what is not there succeeds as well.
  EXPECT_EQ(exitCode(RunCommand({"sh", kScript, "uninstall", "--root", root.path().string()}, systemctl.env()).status), 0);
  EXPECT_FALSE(systemctl.called());
}

TEST(Installer, RefusesWrongUseAndChangesNothing) {
  TempDir root;
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, 2},
      {{"remove"}, 2},
      {{"install", "--root"}, 2},
      {{"install", "--bogus"}, 2},
      {{"install", "--root", "relative/dir"}, 1},
      {{"install", "--root", root.path().string(), "--exec", root.file("missing")}, 1},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv = {"sh", kScript};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunCommand(argv);
    EXPECT_EQ(exitCode(r.status), c.code) << r.output;
    EXPECT_FALSE(r.output.empty());
  }
  EXPECT_TRUE(fs::is_empty(root.path()));

  // Only root may install into the real root.
  RunResult r = RunCommand(AsUser("nobody", "nogroup", {"sh", kScript, "install"}));
  EXPECT_EQ(exitCode(r.status), 1);
  EXPECT_NE(r.output.find("must be run as root"), std::string::npos) << r.output;
}

TEST(Installer, TheInstalledUnitVerifies) {
  RunResult which = RunCommand({"sh", "-c", "command -v systemd-analyze"});
  if (exitCode(which.status) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir root;
  ASSERT_EQ(exitCode(RunCommand({"sh", kScript, "install", "--root", root.path().string()}).status), 0);
  // The units it depends on (dbus.socket, multi-user.target) come from the
  // system's own unit folder.
  fs::create_directories(root.path() / "usr/lib/systemd");
  fs::copy("/usr/lib/systemd/system", root.path() / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Installed at(root.path());
  RunResult r = RunCommand({"systemd-analyze", "verify", "--root=" + root.path().string(), at.unit.string()});
  EXPECT_EQ(exitCode(r.status), 0) << r.output;
  EXPECT_EQ(r.output, "");  // unknown or malformed settings are only warned about
}

}  // namespace
