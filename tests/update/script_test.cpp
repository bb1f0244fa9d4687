// The root install script, run as root against a private package database:
// it installs only a newer version of its own package, signed with the key
// of the installed bundle, and leaves no copy of the file behind.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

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
  static std::vector<std::string> workFolders() {
    std::vector<std::string> found;
    for (const auto &e : fs::directory_iterator("/var/cache"))
      if (e.path().filename().string().rfind("trovia-update.", 0) == 0) found.push_back(e.path().string());
    return found;
  }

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
  EXPECT_TRUE(workFolders().empty());

  // A bundle that others than root could change is not trusted.
  fs::permissions(pkg.bundle() + "/Contents", fs::perms::group_write, fs::perm_options::add);
  RunResult r = install(v2, signFile(key, v2));
  EXPECT_NE(r.output.find("can be changed by others than root"), std::string::npos) << r.output;
  fs::permissions(pkg.bundle() + "/Contents", fs::perms::group_write, fs::perm_options::remove);

  r = install(v2, signFile(key, v2));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(pkg.installedVersion(), "2.0.0");
  EXPECT_NE(fileText(pkg.bundle() + "/Contents/Info.ini").find("CFBundleVersion=2.0.0"), std::string::npos);
  EXPECT_TRUE(workFolders().empty());
}

}  // namespace
}  // namespace trovia::test
