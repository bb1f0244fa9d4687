// The package's configure step makes /var/tmp/Trovia, as root, in a folder
// where every account may create that name first. Run here as the package
// tools run it (the real postinst with a private DPKG_ROOT), against a
// second real account that plants files, folders and links to a stand-in
// for /etc, once beforehand and in a tight loop while the script runs.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "helper_env.h"

namespace fs = std::filesystem;
using namespace trovia::test;

namespace {

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// A local group made for the test and removed with it (after its members).
class Group {
 public:
  explicit Group(const std::string &tag) : name_("trovia-" + tag + std::to_string(getpid())) {
    made_ = RunCommand({"groupadd", "--system", name_}).status == 0;
    if (struct group *g = made_ ? getgrnam(name_.c_str()) : nullptr) gid_ = g->gr_gid;
  }
  ~Group() {
    if (made_) RunCommand({"groupdel", name_});
  }
  bool made() const { return made_ && gid_ != 0; }
  const std::string &name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = 0;
  bool made_ = false;
};

// A local account made for the test and removed with it, a member of
// `group` when one is given.
class Account {
 public:
  explicit Account(const std::string &tag, const Group *group = nullptr)
      : name_("trovia-" + tag + std::to_string(getpid())) {
    std::vector<std::string> add = {"useradd", "--system", "--no-create-home", "--user-group",
                                    "--shell", "/usr/sbin/nologin"};
    if (group) {
      add.insert(add.end(), {"--groups", group->name()});
      groups_.push_back(group->gid());
    }
    add.push_back(name_);
    made_ = RunCommand(add).status == 0;
    if (made_) {
      uid_ = static_cast<uid_t>(std::stoul(RunCommand({"id", "-u", name_}).output));
      gid_ = static_cast<gid_t>(std::stoul(RunCommand({"id", "-g", name_}).output));
    }
  }
  ~Account() {
    if (made_) RunCommand({"userdel", "--force", name_});
  }
  bool made() const { return made_; }
  uid_t uid() const { return uid_; }
  // Runs `body` in a child process with this account's rights; its pid.
  pid_t spawn(const std::function<void()> &body) const {
    pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(groups_.size(), groups_.data()) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(126);
      body();
      _exit(0);
    }
    return pid;
  }
  // Runs `body` as this account and waits for it; whether it succeeded.
  bool run(const std::function<bool()> &body) const {
    pid_t pid = spawn([&] { _exit(body() ? 0 : 1); });
    int status = 0;
    waitpid(pid, &status, 0);
    return exitCode(status) == 0;
  }

 private:
  std::string name_;
  std::vector<gid_t> groups_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// Gives the folder a default ACL (in the kernel's own format) that lets
// `who` read and write every file made in it later. Where the file system
// has no ACLs there is nothing to plant, and the case plants the folder
// alone.
bool plantDefaultAcl(const std::string &dir, uid_t who) {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const uint32_t none = UINT32_MAX;
  const Entry entries[] = {{0x01, 7, none}, {0x02, 7, who}, {0x04, 7, none}, {0x10, 7, none}, {0x20, 7, none}};
  std::string value(4, '\0');
  const uint32_t version = 2;
  memcpy(value.data(), &version, 4);
  value.append(reinterpret_cast<const char *>(entries), sizeof entries);
  return setxattr(dir.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) == 0 ||
         errno == EOPNOTSUPP;
}
bool hasDefaultAcl(const std::string &dir) {
  char buf[256];
  return getxattr(dir.c_str(), "system.posix_acl_default", buf, sizeof buf) > 0;
}

struct Stat {
  bool exists = false, link = false, dir = false;
  uid_t uid = 0;
  gid_t gid = 0;
  unsigned mode = 0;
  ino_t inode = 0;
  bool operator==(const Stat &) const = default;
};
Stat lstatOf(const std::string &path) {
  struct stat st;
  Stat s;
  if (lstat(path.c_str(), &st) != 0) return s;
  return {true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_uid, st.st_gid, st.st_mode & 07777u, st.st_ino};
}

// A private root: the installed bundle (only its scratch-folder program),
// /var/tmp as Debian makes it, and a stand-in for /etc with a file in it.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the configure step runs as root";
    ASSERT_TRUE(account.made());
    ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);  // the other account reaches /var/tmp
    fs::create_directories(root() + "/opt/Trovia/Contents/Executables");
    fs::create_symlink(PROGRAM, root() + "/opt/Trovia/Contents/Executables/TroviaScratchFolder");
    fs::create_directories(root() + "/var/tmp");
    ASSERT_EQ(chmod((root() + "/var/tmp").c_str(), 01777), 0);
    fs::create_directories(standIn());
    ASSERT_EQ(chmod(standIn().c_str(), 0755), 0);
    std::ofstream(standIn() + "/passwd") << "root:x:0:0::/root:/bin/sh\n";
    ASSERT_EQ(chmod((standIn() + "/passwd").c_str(), 0644), 0);
  }

  std::string root() const { return top.file("root"); }
  std::string folder() const { return root() + "/var/tmp/Trovia"; }
  std::string standIn() const { return root() + "/etc"; }

  RunResult configure() const {
    return RunCommand({"sh", SOURCE_DIR "/packaging/debian/postinst", "configure"}, {{"DPKG_ROOT", root()}});
  }

  // The folder is root's, mode 1777, not a link.
  void expectTheFolder(const char *why) const {
    Stat s = lstatOf(folder());
    EXPECT_TRUE(s.exists && s.dir && !s.link) << why;
    EXPECT_EQ(s.uid, 0u) << why;
    EXPECT_EQ(s.gid, 0u) << why;
    EXPECT_EQ(s.mode, 01777u) << why;
  }
  // The stand-in for /etc is as it was: root's, 0755, its one file intact.
  void expectStandInUntouched(const char *why) const {
    Stat s = lstatOf(standIn());
    EXPECT_EQ(s.uid, 0u) << why;
    EXPECT_EQ(s.mode, 0755u) << why;
    Stat f = lstatOf(standIn() + "/passwd");
    EXPECT_EQ(f.uid, 0u) << why;
    EXPECT_EQ(f.mode, 0644u) << why;
    EXPECT_EQ(ReadFile(standIn() + "/passwd"), "root:x:0:0::/root:/bin/sh\n") << why;
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(standIn())) ++entries;
    EXPECT_EQ(entries, 1u) << why;
  }
  // Nothing but the folder is left in /var/tmp (nothing set aside).
  void expectNothingElse(const char *why) const { EXPECT_EQ(setAside(), std::vector<std::string>{}) << why; }
  // The entries of /var/tmp other than the folder: what was moved aside.
  std::vector<std::string> setAside() const {
    std::vector<std::string> paths;
    for (const auto &e : fs::directory_iterator(root() + "/var/tmp"))
      if (e.path().filename() != "Trovia") paths.push_back(e.path().string());
    return paths;
  }

  TempDir top;
  Account account{"s"};
};

TEST_F(ScratchFolder, MadeRootsWithMode1777AndKeptOnReconfigure) {
  for (int round = 0; round < 2; ++round) {
    RunResult r = configure();
    ASSERT_EQ(exitCode(r.status), 0) << r.output;
    expectTheFolder("configured");
    expectNothingElse("configured");
  }
  // Files of the accounts in it stay when the package is configured again.
  ASSERT_TRUE(account.run([&] { return std::ofstream(folder() + "/TroviaServer.1").good(); }));
  ASSERT_EQ(exitCode(configure().status), 0);
  EXPECT_TRUE(fs::exists(folder() + "/TroviaServer.1"));
  // Root's own folder with a wrong group or mode is corrected.
  ASSERT_EQ(chown(folder().c_str(), 0, 1), 0);
  ASSERT_EQ(chmod(folder().c_str(), 0700), 0);
  ASSERT_EQ(exitCode(configure().status), 0);
  expectTheFolder("root's folder corrected");
  EXPECT_TRUE(fs::exists(folder() + "/TroviaServer.1"));
}

// What another account left at the name before the package is configured
// is renamed aside, the same entry with what it holds, and left to that
// account; nothing it points at changes.
TEST_F(ScratchFolder, WhatAnotherAccountPlantedIsLeftAsideAsItWas) {
  const std::string name = folder();
  const std::string target = standIn();
  struct Case {
    const char *what;
    std::function<bool()> plant;  // run as the other account
    const char *link;             // the link's target, or nullptr
  } cases[] = {
      {"a file", [&] { return std::ofstream(name).good(); }, nullptr},
      {"a link to the stand-in for /etc", [&] { return symlink(target.c_str(), name.c_str()) == 0; }, "/etc"},
      {"a link to a file in it", [&] { return symlink((target + "/passwd").c_str(), name.c_str()) == 0; },
       "/etc/passwd"},
      {"a dangling link", [&] { return symlink((target + "/none").c_str(), name.c_str()) == 0; }, "/etc/none"},
      {"a fifo", [&] { return mkfifo(name.c_str(), 0666) == 0; }, nullptr},
      {"its own folder with mode 1777 and a default ACL that lets it into every new file",
       [&] {
         if (mkdir(name.c_str(), 0777) != 0 || chmod(name.c_str(), 01777) != 0) return false;
         std::ofstream(name + "/TroviaServer.2") << "planted";
         fs::create_directories(name + "/deep/deeper");
         symlink(target.c_str(), (name + "/deep/etc").c_str());
         return plantDefaultAcl(name, getuid());
       },
       nullptr},
  };
  for (const Case &c : cases) {
    for (const auto &e : fs::directory_iterator(root() + "/var/tmp")) fs::remove_all(e.path());
    ASSERT_TRUE(account.run(c.plant)) << c.what;
    Stat planted = lstatOf(name);
    ASSERT_EQ(planted.uid, account.uid()) << c.what;
    RunResult r = configure();
    EXPECT_EQ(exitCode(r.status), 0) << c.what << ": " << r.output;
    expectTheFolder(c.what);
    expectStandInUntouched(c.what);
    EXPECT_FALSE(hasDefaultAcl(name)) << c.what << ": a default ACL came along";
    std::vector<std::string> aside = setAside();
    ASSERT_EQ(aside.size(), 1u) << c.what;
    EXPECT_NE(r.output.find("was not a folder of root's; left it to its owner as " + aside[0]), std::string::npos)
        << c.what << ": " << r.output;
    EXPECT_EQ(lstatOf(aside[0]), planted) << c.what;
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(aside[0]).string(), root() + c.link) << c.what;
    }
  }
  // The folder's contents came along untouched.
  const std::string folderAside = setAside()[0];
  EXPECT_EQ(ReadFile(folderAside + "/TroviaServer.2"), "planted");
  EXPECT_TRUE(fs::is_directory(folderAside + "/deep/deeper"));
  EXPECT_EQ(fs::read_symlink(folderAside + "/deep/etc").string(), target);
}

// Three accounts: one shares a group-writable tree with another, who keeps
// a private folder in it. The first creates /var/tmp/Trovia before the
// package is configured and moves the shared tree into it. Root must not
// remove what that account itself could never remove: the private folder's
// files are all still there after the configure step.
TEST_F(ScratchFolder, ATreeMovedIntoAForeignEntryKeepsAThirdAccountsFiles) {
  Group team("g");
  ASSERT_TRUE(team.made());
  Account attacker("a", &team), owner("v", &team);
  ASSERT_TRUE(attacker.made() && owner.made());
  const std::string shared = root() + "/home/team";
  fs::create_directories(shared);
  ASSERT_EQ(chown(shared.c_str(), 0, team.gid()), 0);
  ASSERT_EQ(chmod(shared.c_str(), 02770), 0);
  ASSERT_TRUE(owner.run([&] {
    const std::string work = shared + "/work";
    if (mkdir(work.c_str(), 02770) != 0 || chmod(work.c_str(), 02770) != 0 ||
        mkdir((work + "/private").c_str(), 0700) != 0 || mkdir((work + "/private/letters").c_str(), 0700) != 0)
      return false;
    std::ofstream(work + "/plan.txt") << "shared plan";
    std::ofstream(work + "/private/diary.txt") << "dear diary";
    std::ofstream(work + "/private/letters/1.txt") << "a letter";
    return true;
  }));
  // The attack: the account can rename the shared tree (it may write to
  // the folders on both sides), but could never enter the private folder.
  const std::string moved = folder() + "/work";
  ASSERT_TRUE(attacker.run([&] {
    return mkdir(folder().c_str(), 0755) == 0 && rename((shared + "/work").c_str(), moved.c_str()) == 0 &&
           unlink((moved + "/private/diary.txt").c_str()) != 0 && errno == EACCES;
  }));

  RunResult r = configure();
  ASSERT_EQ(exitCode(r.status), 0) << r.output;
  expectTheFolder("after a foreign folder holding a moved tree");
  std::vector<std::string> aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(lstatOf(aside[0]).uid, attacker.uid());
  const std::string tree = aside[0] + "/work";
  EXPECT_EQ(ReadFile(tree + "/plan.txt"), "shared plan");
  EXPECT_EQ(ReadFile(tree + "/private/diary.txt"), "dear diary");
  EXPECT_EQ(ReadFile(tree + "/private/letters/1.txt"), "a letter");
  Stat priv = lstatOf(tree + "/private");
  EXPECT_EQ(priv.uid, owner.uid());
  EXPECT_EQ(priv.mode & 0777, 0700u);
}

// The race of the old script: the other account loops creating the name
// as a link to the stand-in while the configure step runs, again and again.
// The step either makes root's folder or fails with a clear message; the
// stand-in never changes.
TEST_F(ScratchFolder, ALinkRacingTheConfigureStepChangesNothing) {
  const std::string name = folder();
  const std::string target = standIn();
  pid_t racer = account.spawn([&] {
    for (unsigned i = 0;; ++i) {
      if (symlink(target.c_str(), name.c_str()) != 0 && i % 16 == 0) unlink(name.c_str());
    }
  });
  ASSERT_GT(racer, 0);
  int made = 0;
  for (int round = 0; round < 50; ++round) {
    // Root removes whatever stands there, the racer plants again.
    if (rmdir(name.c_str()) != 0) unlink(name.c_str());
    RunResult r = configure();
    if (exitCode(r.status) == 0) {
      ++made;
      expectTheFolder("made while racing");
    } else {
      EXPECT_EQ(exitCode(r.status), 1) << r.output;
      EXPECT_NE(r.output.find("the shared scratch folder could not be made"), std::string::npos) << r.output;
    }
    expectStandInUntouched("racing");
    if (HasFailure()) break;
  }
  kill(racer, SIGKILL);
  waitpid(racer, nullptr, 0);
  EXPECT_GT(made, 0);
}

TEST_F(ScratchFolder, RefusesAVarTmpOthersCanChange) {
  ASSERT_EQ(chmod((root() + "/var/tmp").c_str(), 0777), 0);  // writable by all, not sticky
  RunResult r = configure();
  EXPECT_EQ(exitCode(r.status), 1) << r.output;
  EXPECT_NE(r.output.find("must belong to root"), std::string::npos) << r.output;
  EXPECT_FALSE(lstatOf(folder()).exists);
}

}  // namespace
