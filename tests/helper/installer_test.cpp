// The install script from the bundle, installing into private roots.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "helper_env.h"

namespace fs = std::filesystem;
using namespace trovia::test;

namespace {

// Handed to sh as an argument, so the file needs no execute permission.
const std::string kScript = std::string(HELPER_BUNDLE_DIR) + "/Contents/Resources/helper/install-helper.sh";
const std::string kDaemon = std::string(HELPER_BUNDLE_DIR) + "/Contents/Executables/com.trovia.server.helper";

// Takes a wait status. A child ended by a signal gives -1, which matches none of the codes
// expected below.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Uses lstat so that a link is judged itself and not its target. The mask keeps the setuid, setgid
// and sticky bits, so a stray one fails the comparison; a missing file gives 0.
unsigned modeOf(const fs::path &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A systemctl first on PATH that only records that it was called.
class FakeSystemctl {
 public:
  // A script found through PATH gets its full path in $0, so the calls file lands beside it
  // whatever the working folder is.
  FakeSystemctl() {
    std::string script = dir_.write("systemctl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/calls\"\n");
    chmod(script.c_str(), 0755);
  }
  // The fake's folder comes first and so hides a real systemctl, while the system folders keep the
  // installer's other tools within reach.
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"PATH", dir_.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  }
  // The constructor makes no calls file, so its existence alone proves a call.
  bool called() const { return fs::exists(dir_.path() / "calls"); }

 private:
  TempDir dir_;
};

// Only computes paths, so it can be built before an install and still be used after an uninstall.
// The parts have no leading slash: joining an absolute path with / would drop the root and point
// at the live system.
struct Installed {
  fs::path exe, unit, wants, policy, record;
  explicit Installed(const fs::path &root)
      : exe(root / "usr/local/libexec/trovia/com.trovia.server.helper"),
        unit(root / "etc/systemd/system/com.trovia.server.helper.service"),
        wants(root / "etc/systemd/system/multi-user.target.wants/com.trovia.server.helper.service"),
        policy(root / "usr/share/dbus-1/system.d/com.trovia.server.helper.conf"),
        record(root / "var/lib/trovia/com.trovia.server.helper.ini") {}
};

// Takes one root through two installs, an uninstall that keeps the record and one that does not.
// Each of these runs sees the fake systemctl, which must stay uncalled because a private root has
// no running services to manage.
TEST(Installer, InstallsReinstallsAndRemovesInARoot) {
  if (std::string at = NotRootOnly(HELPER_BUNDLE_DIR); !at.empty())
    GTEST_SKIP() << "the installer refuses this build's bundle: " << at << " can be changed by others than root";
  TempDir root;
  FakeSystemctl systemctl;
  Installed at(root.path());
  // The printed texts are the reference that the installed files must equal byte for byte.
  const std::string unit = RunCommand({"sh", kScript, "show-unit"}).output;
  const std::string policy = RunCommand({"sh", kScript, "show-policy"}).output;
  // The newlines on both sides make this a whole-line match, so a path with the private root in
  // front or an added argument would fail.
  EXPECT_NE(unit.find("\nExecStart=/usr/local/libexec/trovia/com.trovia.server.helper\n"), std::string::npos) << unit;
  EXPECT_NE(policy.find("<allow own=\"com.trovia.server.helper\"/>"), std::string::npos) << policy;
  for (int round = 0; round < 2; ++round) {  // a second install replaces the first
    RunResult r = RunCommand({"sh", kScript, "install", "--root", root.path().string()}, systemctl.env());
    ASSERT_EQ(exitCode(r.status), 0) << r.output;
    EXPECT_EQ(ReadFile(at.exe), ReadFile(kDaemon));
    EXPECT_EQ(ReadFile(at.unit), unit);
    EXPECT_EQ(ReadFile(at.policy), policy);
    EXPECT_EQ(modeOf(at.exe), 0755u);
    EXPECT_EQ(modeOf(at.unit), 0644u);
    EXPECT_EQ(modeOf(at.policy), 0644u);
    // The link text names the unit as seen from inside the root. read_symlink does not follow it,
    // so the target need not exist on the host.
    EXPECT_EQ(fs::read_symlink(at.wants), "/etc/systemd/system/com.trovia.server.helper.service");
  }
  size_t files = 0;
  for (const auto &e : fs::recursive_directory_iterator(root.path()))
    if (!e.is_directory()) ++files;
  // The four are the daemon, the unit, the wants link and the policy; an install writes no record.
  EXPECT_EQ(files, 4u);  // no temporary copies left behind

  // Uninstalling keeps the stored run user only when asked to (the
  // package's removal does, until it is purged).
  fs::create_directories(at.record.parent_path());
  // Written by the test itself, because installing leaves none to keep.
  std::ofstream(at.record) << "userName=nobody\n";
  // The trailing slash checks that the root is accepted in that form too.
  RunResult r = RunCommand({"sh", kScript, "uninstall", "--root", root.path().string() + "/", "--keep-record"},
                           systemctl.env());
  ASSERT_EQ(exitCode(r.status), 0) << r.output;
  // symlink_status looks at the name itself. A plain exists would follow the wants link and report
  // a dangling one as gone.
  for (const fs::path &p : {at.exe, at.unit, at.wants, at.policy}) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_FALSE(fs::exists(at.exe.parent_path()));
  EXPECT_TRUE(fs::exists(at.record));
  // Uninstalling what is not there succeeds as well, and forgets the record.
  EXPECT_EQ(exitCode(RunCommand({"sh", kScript, "uninstall", "--root", root.path().string()}, systemctl.env()).status), 0);
  EXPECT_FALSE(fs::exists(at.record.parent_path()));
  EXPECT_FALSE(systemctl.called());
}

TEST(Installer, RefusesWrongUseAndChangesNothing) {
  TempDir root;
  struct Case {
    std::vector<std::string> args;
    // 2 is for command lines the script cannot make sense of, 1 for well-formed ones it turns
    // down, such as a relative root or a missing daemon file.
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
    // The empty case thus runs the script with no arguments at all.
    std::vector<std::string> argv = {"sh", kScript};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunCommand(argv);
    EXPECT_EQ(exitCode(r.status), c.code) << r.output;
    EXPECT_FALSE(r.output.empty());
  }
  // Through pkexec only the two plain command lines are accepted: the
  // administrator approves installing this bundle's daemon into /, nothing
  // else.
  for (std::vector<std::string> args : {std::vector<std::string>{"install", "--root", root.path().string()},
                                        {"install", "--exec", kDaemon},
                                        {"uninstall", "--keep-record"}}) {
    // Inserted back to front: the script goes in first and sh then lands before it, giving sh,
    // script, options.
    args.insert(args.begin(), kScript);
    args.insert(args.begin(), "sh");
    // pkexec sets this variable for the program it starts, so setting it makes the script behave
    // as if started that way.
    RunResult r = RunCommand(args, {{"PKEXEC_UID", "1000"}});
    EXPECT_EQ(exitCode(r.status), 1) << r.output;
    EXPECT_NE(r.output.find("options are not accepted through pkexec"), std::string::npos) << r.output;
  }
  // Covers both loops, since their valid roots all name this one folder.
  EXPECT_TRUE(fs::is_empty(root.path()));

  // Only root may install into the real root.
  RunResult r = RunCommand(AsUser("nobody", "nogroup", {"sh", kScript, "install"}));
  // Without --root the target is the live system. Running as nobody makes the refusal show even
  // when the tests themselves run as root.
  EXPECT_EQ(exitCode(r.status), 1);
  EXPECT_NE(r.output.find("must be run as root"), std::string::npos) << r.output;
}

// A copy of the bundle's installer and daemon that a case then spoils; it
// lies below the build folder, whose parents are root's alone.
class SpoiltBundle {
 public:
  // The process id keeps test programs running side by side apart. Clearing the folder first
  // matters because copy_file fails on an existing file, which an earlier process with the same id
  // may have left.
  SpoiltBundle() : dir_(fs::path(HELPER_BUNDLE_DIR).parent_path() / ("spoilt-bundle-" + std::to_string(getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "Contents/Executables");
    fs::create_directories(dir_ / "Contents/Resources/helper");
    // Both files keep their places within the bundle: the script is later run without --exec and
    // must find this copy's daemon by itself.
    fs::copy_file(kScript, script());
    fs::copy_file(kDaemon, daemon());
  }
  // remove_all deletes links without following them, so the case that links to the real daemon
  // leaves that one alone.
  ~SpoiltBundle() { fs::remove_all(dir_); }
  fs::path dir() const { return dir_; }
  std::string script() const { return (dir_ / "Contents/Resources/helper/install-helper.sh").string(); }
  std::string daemon() const { return (dir_ / "Contents/Executables/com.trovia.server.helper").string(); }

 private:
  fs::path dir_;
};

// Each case spoils one thing in a fresh copy. The intact case shows that the refusals come from
// the spoiling and not from where the copy lies.
TEST(Installer, InstallsOnlyFromABundleOnlyRootCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the bundle";
  if (std::string at = NotRootOnly(HELPER_BUNDLE_DIR); !at.empty())
    GTEST_SKIP() << "the installer refuses this build's bundle: " << at << " can be changed by others than root";
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The modes test the write bits apart: 0775 gives write access to the group but not to others,
  // 0757 to others but not to the group. The chown cases keep group 0, so only the owner is wrong.
  struct Case {
    const char *what;
    std::function<void(const SpoiltBundle &)> spoil;
    // Null marks the case that must install; otherwise this text must occur in the refusal.
    const char *message;
  } cases[] = {
      {"intact", [](const SpoiltBundle &) {}, nullptr},
      {"folder writable by others", [](const SpoiltBundle &b) { chmod((b.dir() / "Contents").c_str(), 0777); },
       "writable by others than root: "},
      {"folder writable by its group", [](const SpoiltBundle &b) { chmod((b.dir() / "Contents/Executables").c_str(), 0775); },
       "writable by others than root: "},
      {"folder of another owner",
       [&](const SpoiltBundle &b) { chown((b.dir() / "Contents/Resources").c_str(), nobody->pw_uid, 0); },
       "not owned by root: "},
      {"script of another owner", [&](const SpoiltBundle &b) { chown(b.script().c_str(), nobody->pw_uid, 0); },
       "not owned by root: "},
      {"daemon of another owner", [&](const SpoiltBundle &b) { chown(b.daemon().c_str(), nobody->pw_uid, 0); },
       "not owned by root: "},
      {"daemon writable by others", [](const SpoiltBundle &b) { chmod(b.daemon().c_str(), 0757); },
       "writable by others than root: "},
      {"daemon is a link",
       [](const SpoiltBundle &b) {
         // The name must be freed before the link can be made. The link leads to the intact
         // daemon, so being a link is all that is wrong with it.
         fs::remove(b.daemon());
         fs::create_symlink(kDaemon, b.daemon());
       },
       "the daemon executable is a link: "},
      {"daemon is a folder",
       [](const SpoiltBundle &b) {
         fs::remove(b.daemon());
         fs::create_directory(b.daemon());
       },
       "not a regular file: "},
  };
  for (const Case &c : cases) {
    SpoiltBundle bundle;
    // The spoiling has to come before the run, and the bundle is rebuilt on the next pass, so
    // cases do not add up.
    c.spoil(bundle);
    TempDir root;
    RunResult r = RunCommand({"sh", bundle.script(), "install", "--root", root.path().string()});
    Installed at(root.path());
    if (!c.message) {
      EXPECT_EQ(exitCode(r.status), 0) << c.what << ": " << r.output;
      EXPECT_TRUE(fs::exists(at.exe)) << c.what;
      continue;
    }
    EXPECT_EQ(exitCode(r.status), 1) << c.what << ": " << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
    // Empty means that not even a folder was made before the refusal.
    EXPECT_TRUE(fs::is_empty(root.path())) << c.what;
  }
}

// A root with a folder another account can change: that account could
// swap names in it for links while root writes or removes them, so the
// installer refuses to touch it, in either direction.
TEST(Installer, RefusesFoldersAnotherAccountCanChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the folders";
  if (std::string at = NotRootOnly(HELPER_BUNDLE_DIR); !at.empty())
    GTEST_SKIP() << "the installer refuses this build's bundle: " << at << " can be changed by others than root";
  struct passwd *nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // 01777 has the sticky bit, which limits who may delete names but still lets anyone add them, so
  // it is refused as well. The last case leaves the folder itself alone and opens its parent,
  // etc/systemd, so checking only the final folder would miss it.
  struct Case {
    const char *what;
    const char *folder;  // made below the root, then spoilt
    std::function<void(const fs::path &)> spoil;
    const char *message;
  } cases[] = {
      {"unit folder of another account", "etc/systemd/system",
       [&](const fs::path &f) { chown(f.c_str(), nobody->pw_uid, nobody->pw_gid); }, "not owned by root: "},
      {"daemon folder writable by all", "usr/local/libexec/trovia", [](const fs::path &f) { chmod(f.c_str(), 01777); },
       "writable by others than root: "},
      {"a folder above writable by all", "etc/systemd/system",
       [](const fs::path &f) { chmod(f.parent_path().c_str(), 0777); }, "writable by others than root: "},
  };
  for (const Case &c : cases) {
    for (const char *action : {"install", "uninstall"}) {
      // Made anew for each action, so uninstall does not meet what install left.
      TempDir root;
      fs::path folder = root.path() / c.folder;
      fs::create_directories(folder);
      // What the other account planted: a link where root would write or
      // remove, pointing at a file of root's.
      std::string victim = root.write("victim", "root's\n");
      // One of the two names is the one used in the case's folder: the service name under
      // etc/systemd/system, the daemon's under usr/local/libexec/trovia. Planting both lets one
      // loop serve either.
      fs::create_symlink(victim, folder / "com.trovia.server.helper.service");
      fs::create_symlink(victim, folder / "com.trovia.server.helper");
      c.spoil(folder);
      RunResult r = RunCommand({"sh", kScript, action, "--root", root.path().string()});
      EXPECT_EQ(exitCode(r.status), 1) << c.what << " " << action << ": " << r.output;
      EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << " " << action << ": " << r.output;
      // Writing through a planted link would have changed this file.
      EXPECT_EQ(ReadFile(victim), "root's\n") << c.what << " " << action;
      // Still a link, so it was neither removed nor replaced by a regular file.
      EXPECT_TRUE(fs::is_symlink(folder / "com.trovia.server.helper.service")) << c.what << " " << action;
    }
  }
}

TEST(Installer, TheInstalledUnitVerifies) {
  if (std::string at = NotRootOnly(HELPER_BUNDLE_DIR); !at.empty())
    GTEST_SKIP() << "the installer refuses this build's bundle: " << at << " can be changed by others than root";
  // command is built into the shell, so it has to be run through sh.
  RunResult which = RunCommand({"sh", "-c", "command -v systemd-analyze"});
  if (exitCode(which.status) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir root;
  ASSERT_EQ(exitCode(RunCommand({"sh", kScript, "install", "--root", root.path().string()}).status), 0);
  // The units it depends on (dbus.socket, multi-user.target) come from the
  // system's own unit folder.
  fs::create_directories(root.path() / "usr/lib/systemd");
  // Only the parent is made beforehand, as copy creates the last folder itself. Links stay links:
  // units are often aliases or masked by a link to /dev/null, which cannot be copied as a file.
  fs::copy("/usr/lib/systemd/system", root.path() / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Installed at(root.path());
  // The root option makes the lookup of other units stay inside the private root, which is why
  // they were copied there.
  RunResult r = RunCommand({"systemd-analyze", "verify", "--root=" + root.path().string(), at.unit.string()});
  EXPECT_EQ(exitCode(r.status), 0) << r.output;
  EXPECT_EQ(r.output, "");  // unknown or malformed settings are only warned about
}

}  // namespace
