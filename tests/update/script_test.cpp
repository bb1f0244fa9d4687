// The root install script, run as root against a private package database:
// it installs only a newer version of its own package, signed with the key
// of the installed bundle, and leaves no copy of the file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "app/app_support.h"
#include "helper_env.h"
#include "update_support.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

class InstallScript : public ::testing::Test {
 protected:
  RunResult install(const std::string &deb, const std::string &signature) {
    return RunCommand({pkg.bundle() + "/Contents/Resources/update/install-update", deb, signature},
                      {{"TROVIA_DPKG_ROOT", pkg.root()}});
  }
  // The script's work folders in /var/cache (the test's own, private one
  // where the system allows): those there before the test started, left by
  // anything else, do not count.
  static std::set<std::string> workFolders() {
    std::set<std::string> found;
    for (const auto &e : fs::directory_iterator("/var/cache"))
      if (e.path().filename().string().rfind("trovia-update.", 0) == 0) found.insert(e.path().string());
    return found;
  }
  std::set<std::string> leftBehind() const {
    std::set<std::string> left;
    for (const std::string &f : workFolders())
      if (!foldersBefore.count(f)) left.insert(f);
    return left;
  }

  std::set<std::string> foldersBefore = workFolders();

  TestKey key = TestKey::make();
  TestKey other = TestKey::make();
  PackageRoot pkg{key};
};

TEST_F(InstallScript, RefusesAllButANewerSignedPackageOfItsOwn) {
  ASSERT_EQ(pkg.installedVersion(), "1.0.0");
  std::string v2 = pkg.buildPackage("trovia", "2.0.0", "v2.deb");
  std::string older = pkg.buildPackage("trovia", "0.9", "v09.deb");
  std::string same = pkg.buildPackage("trovia", "1.0.0", "same.deb");
  std::string foreign = pkg.buildPackage("evil", "2.0.0", "evil.deb");
  struct Case {
    std::string deb, signature;
    const char *says;
  } cases[] = {
      {v2, signFile(other, v2), "not signed by the maker"},
      {v2, signFile(key, older), "not signed by the maker"},
      {v2, "not base64", "not signed by the maker"},
      {older, signFile(key, older), "not newer than the installed 1.0.0"},
      {same, signFile(key, same), "not newer than the installed 1.0.0"},
      {foreign, signFile(key, foreign), "is the package evil, not trovia"},
      {pkg.dir().file("missing.deb"), signFile(key, v2), "cannot read"},
  };
  for (const Case &c : cases) {
    RunResult r = install(c.deb, c.signature);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << c.says << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    EXPECT_EQ(pkg.installedVersion(), "1.0.0");
  }
  EXPECT_TRUE(leftBehind().empty());

  // A bundle that others than root could change is not trusted.
  fs::permissions(pkg.bundle() + "/Contents", fs::perms::group_write, fs::perm_options::add);
  RunResult r = install(v2, signFile(key, v2));
  EXPECT_NE(r.output.find("can be changed by others than root"), std::string::npos) << r.output;
  fs::permissions(pkg.bundle() + "/Contents", fs::perms::group_write, fs::perm_options::remove);
  // Nor a key file or verifier that others could change, or that is a link.
  for (const char *file : {"/Contents/Info.ini", "/Contents/Executables/TroviaUpdate"}) {
    const std::string path = pkg.bundle() + file;
    fs::permissions(path, fs::perms::others_write, fs::perm_options::add);
    r = install(v2, signFile(key, v2));
    EXPECT_NE(r.output.find(path + " can be changed by others than root"), std::string::npos) << r.output;
    fs::permissions(path, fs::perms::others_write, fs::perm_options::remove);
    fs::rename(path, path + ".real");
    fs::create_symlink(path + ".real", path);
    r = install(v2, signFile(key, v2));
    EXPECT_NE(r.output.find(path + " is a link"), std::string::npos) << r.output;
    fs::remove(path);
    fs::rename(path + ".real", path);
    EXPECT_EQ(pkg.installedVersion(), "1.0.0");
  }

  r = install(v2, signFile(key, v2));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(pkg.installedVersion(), "2.0.0");
  EXPECT_NE(fileText(pkg.bundle() + "/Contents/Info.ini").find("CFBundleVersion=2.0.0"), std::string::npos);
  EXPECT_TRUE(leftBehind().empty());
}

// An upgrade whose setup did not end leaves the package unpacked (or
// half-configured) at the new number while the old version still runs and
// offers it: installing that signed version again finishes the setup, and
// an older one is still refused.
TEST_F(InstallScript, FinishesAnUnfinishedSetupOfTheSameVersion) {
  std::string v2 = pkg.buildPackage("trovia", "2.0.0", "v2.deb");
  std::string older = pkg.buildPackage("trovia", "1.5", "v15.deb");
  RunResult r = RunCommand({"dpkg", "--root=" + pkg.root(), "--unpack", v2});
  ASSERT_EQ(r.status, 0) << r.output;
  auto status = [&] {
    return RunCommand({"dpkg-query", "--root=" + pkg.root(), "-W", "-f", "${Status} ${Version}", "trovia"}).output;
  };
  ASSERT_EQ(status(), "install ok unpacked 2.0.0");

  r = install(older, signFile(key, older));
  EXPECT_NE(r.output.find("version 1.5 is older than the installed 2.0.0"), std::string::npos) << r.output;
  r = install(v2, signFile(key, v2));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(status(), "install ok installed 2.0.0");
  // Set up, the same version is no update any more.
  r = install(v2, signFile(key, v2));
  EXPECT_NE(r.output.find("not newer than the installed 2.0.0"), std::string::npos) << r.output;
  EXPECT_TRUE(leftBehind().empty());
}

// The caller's side, played by a second account: it owns the process that
// reads its file (a FIFO here, so that the process waits while the attack
// runs), takes every descriptor of every process of its own with
// pidfd_getfd and through /proc, and looks for root's copy of the package
// among them, as it would to rewrite the copy after the check. Then it
// feeds the signed package, which is installed.
const char *kThief = R"PY(
import ctypes, os, sys, time
fifo, package = sys.argv[1], sys.argv[2]
libc = ctypes.CDLL(None, use_errno=True)
SYS_pidfd_getfd = 438

def own_processes():
    for name in os.listdir('/proc'):
        if name.isdigit() and int(name) != os.getpid():
            try:
                if os.stat('/proc/' + name).st_uid == os.getuid():
                    yield int(name)
            except OSError:
                pass

def reader():
    for pid in own_processes():
        try:
            with open('/proc/%d/cmdline' % pid, 'rb') as f:
                argv = f.read().split(b'\0')
        except OSError:
            continue
        if os.path.basename(argv[0]) == b'cat' and fifo.encode() in argv:
            return pid

deadline = time.monotonic() + 600
while reader() is None:
    if time.monotonic() > deadline:
        print('the reader never came')
        sys.exit(2)
    time.sleep(0.01)

taken = 0
for pid in own_processes():
    try:
        pidfd = os.pidfd_open(pid)
        fds = [int(fd) for fd in os.listdir('/proc/%d/fd' % pid)]
    except OSError:
        continue
    for fd in fds:
        got = libc.syscall(SYS_pidfd_getfd, pidfd, fd, 0)
        if got >= 0:
            taken += 1
            target = os.readlink('/proc/self/fd/%d' % got)
            if 'trovia-update.' in target:
                print('took root\'s copy %s from %d' % (target, pid))
            os.close(got)
        try:
            fresh = os.open('/proc/%d/fd/%d' % (pid, fd), os.O_WRONLY | os.O_NONBLOCK)
            if 'trovia-update.' in os.readlink('/proc/self/fd/%d' % fresh):
                print('opened root\'s copy from %d' % pid)
            os.close(fresh)
        except OSError:
            pass
    os.close(pidfd)
print('took %d descriptors' % taken)
with open(package, 'rb') as src, open(fifo, 'wb') as dst:
    dst.write(src.read())
)PY";

TEST_F(InstallScript, TheCallersProcessesNeverHoldRootsCopy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the script and make a second account";
  TemporaryAccount caller;
  ASSERT_TRUE(caller.made());
  std::string v2 = pkg.buildPackage("trovia", "2.0.0", "v2.deb");
  std::string signature = signFile(key, v2);

  // The caller's folder: its package, a FIFO named as the update file, and
  // the thief's program.
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0711), 0);
  fs::path own = top.path() / "caller";
  fs::create_directory(own);
  fs::copy_file(v2, own / "signed.deb");
  std::string fifo = (own / "update.deb").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string thief = top.write("thief.py", kThief);
  ASSERT_EQ(chmod(thief.c_str(), 0644), 0);
  for (const fs::path &p : {own, own / "signed.deb", fs::path(fifo)})
    ASSERT_EQ(chown(p.c_str(), caller.uid(), static_cast<gid_t>(-1)), 0);

  ChildProcess script({pkg.bundle() + "/Contents/Resources/update/install-update", fifo, signature},
                      {{"TROVIA_DPKG_ROOT", pkg.root()}, {"TROVIA_UPDATE_READER_UID", std::to_string(caller.uid())}});
  std::vector<std::string> argv;
  for (const QString &a : caller.runAs({SYSTEM_PYTHON, QString::fromStdString(thief), QString::fromStdString(fifo),
                                        QString::fromStdString((own / "signed.deb").string())}))
    argv.push_back(a.toStdString());
  ChildProcess attacker(argv);
  int attackStatus = attacker.wait(900000);
  std::string attack = attacker.output();
  EXPECT_TRUE(WIFEXITED(attackStatus) && WEXITSTATUS(attackStatus) == 0) << attack;
  EXPECT_EQ(attack.find("root's copy"), std::string::npos) << attack;
  // The attack itself worked: it took the reader's descriptors (its pipe).
  EXPECT_EQ(attack.find("took 0 descriptors"), std::string::npos) << attack;
  EXPECT_NE(attack.find("descriptors"), std::string::npos) << attack;

  int status = script.wait(900000);
  std::string out = script.output();
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(pkg.installedVersion(), "2.0.0");
  EXPECT_TRUE(leftBehind().empty());
}

}  // namespace
}  // namespace trovia::test
