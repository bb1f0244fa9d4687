#include "update_support.h"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "helper_env.h"
#include "update_sig.h"

namespace fs = std::filesystem;

namespace trovia::test {

TestKey TestKey::make() {
  auto pair = update::generateKeyPair();
  return {pair.publicKey, pair.secretKey};
}

std::string signFile(const TestKey &key, const std::string &path) {
  trovia::Error detail;
  auto sig = update::signFile(path, key.secretKey, &detail);
  EXPECT_TRUE(sig) << detail.description;
  return sig ? sig->signature : std::string();
}

// Values go into the XML unescaped, so an ampersand in the URL must already be written as an
// entity. A length of 0 is still written as length='0'; only values below zero drop the attribute.
QByteArray feedWith(const QString &version, const QString &url, qint64 length, const std::string &signature) {
  // Both values are filled in by one arg call, so a percent sequence in the URL, such as %20 or
  // %2, is not taken for a place marker.
  QString enclosure = QStringLiteral("<enclosure url='%1' sparkle:version='%2'").arg(url, version);
  if (length >= 0) enclosure += QStringLiteral(" length='%1'").arg(length);
  if (!signature.empty()) enclosure += QStringLiteral(" sparkle:edSignature='%1'").arg(QString::fromStdString(signature));
  return QStringLiteral(
             "<?xml version='1.0'?><rss version='2.0' "
             "xmlns:sparkle='http://www.andymatuschak.org/xml-namespaces/sparkle'><channel><item>"
             "<title>New</title>%1/></item></channel></rss>")
      .arg(enclosure)
      .toUtf8();
}

// One version serves both version keys. The extra text follows the last key, so its lines belong
// to [Bundle] unless it opens a section of its own.
std::string bundleInfo(const std::string &version, const std::string &publicKey, const std::string &extra) {
  return "[Bundle]\nCFBundleDisplayName=Trovia\nCFBundleName=Trovia\nCFBundleIdentifier=com.trovia.desktop\n"
         "CFBundleShortVersionString=" + version + "\nCFBundleVersion=" + version + "\nSUPublicEDKey=" + publicKey +
         "\n" + extra;
}

void makeSmallBundle(const std::string &dir, const std::string &version, const std::string &publicKey,
                     const std::string &program) {
  fs::create_directories(dir + "/Contents/Executables");
  fs::create_directories(dir + "/Contents/Resources");
  // Each temporary stream closes at the end of its statement, so the files are complete before
  // anything else uses them.
  std::ofstream(dir + "/Contents/Info.ini") << bundleInfo(version, publicKey);
  std::ofstream(dir + "/Contents/Executables/Trovia") << program;
  fs::permissions(dir + "/Contents/Executables/Trovia", fs::perms::owner_all | fs::perms::group_read |
                                                           fs::perms::group_exec | fs::perms::others_read |
                                                           fs::perms::others_exec);
  // A hard link saves copying the program but fails across file systems, hence the copy as
  // fallback. A linked file shares its inode with the built TroviaUpdate, so a test that writes to
  // it in place or changes its mode alters the build's file too.
  std::error_code ec;
  fs::create_hard_link(TROVIA_BUNDLE_DIR "/Contents/Executables/TroviaUpdate",
                       dir + "/Contents/Executables/TroviaUpdate", ec);
  if (ec) fs::copy_file(TROVIA_BUNDLE_DIR "/Contents/Executables/TroviaUpdate", dir + "/Contents/Executables/TroviaUpdate");
}

void tarBundle(const std::string &bundleDir, const std::string &archive, bool dereference) {
  // The archive's top folder is "Trovia" whatever the folder is called.
  std::vector<std::string> argv{"tar", "--create", "--file=" + archive, "--directory=" + bundleDir,
                                "--transform=s,^\\.,Trovia,S", "--owner=0", "--group=0"};
  if (dereference) argv.push_back("--dereference");
  argv.push_back(".");
  RunResult r = RunCommand(argv);
  // Status 1 with only "file changed as we read it" is another process
  // linking or unlinking a file that shares an inode with the bundle's
  // (the system's runtime, say): the change of its link count is all that
  // changed, and the archive is whole.
  bool onlyLinkCounts = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1;
  std::istringstream lines(r.output);
  for (std::string line; onlyLinkCounts && std::getline(lines, line);)
    onlyLinkCounts = line.empty() || line.find("file changed as we read it") != std::string::npos;
  // ASSERT leaves only this function, so the calling test goes on after a failure unless it checks
  // for one.
  ASSERT_TRUE(r.status == 0 || onlyLinkCounts) << r.output;
}

std::vector<std::string> listFolder(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no set order; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be opened gives an empty string, the same as an empty file, whereas fileSize
// throws.
std::string fileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

qint64 fileSize(const std::string &path) { return static_cast<qint64>(fs::file_size(path)); }

// The key is held by reference and read again by every buildPackage call, so it must outlive this
// object.
PackageRoot::PackageRoot(const TestKey &key) : key_(key) {
  for (const char *sub : {"root/var/lib/dpkg/info", "root/var/lib/dpkg/updates"})
    fs::create_directories(dir_.path() / sub);
  // Creates an empty status file: a database with no packages yet.
  std::ofstream(dir_.path() / "root/var/lib/dpkg/status");
  std::string deb = buildPackage("trovia", "1.0.0", "trovia_1.0.0.deb");
  RunResult r = RunCommand({"dpkg", "--root=" + root(), "--install", deb});
  EXPECT_EQ(r.status, 0) << r.output;
}

std::string PackageRoot::buildPackage(const std::string &name, const std::string &version, const std::string &file) {
  fs::path tree = dir_.path() / ("tree-" + file);
  fs::remove_all(tree);
  fs::path bundle = tree / "opt/Trovia";
  fs::create_directories(tree / "DEBIAN");
  fs::create_directories(bundle / "Contents/Resources/update");
  fs::create_directories(bundle / "Contents/Executables");
  std::ofstream(tree / "DEBIAN/control") << "Package: " << name << "\nVersion: " << version
                                         << "\nArchitecture: all\nMaintainer: Trovia <dev@trovia.invalid>\n"
                                            "Description: Trovia media server\n";
  std::ofstream(bundle / "Contents/Info.ini") << bundleInfo(version, key_.publicKey);
  fs::copy_file(TROVIA_SOURCE_DIR "/TroviaUpdate/install-update.sh", bundle / "Contents/Resources/update/install-update");
  fs::copy_file(TROVIA_BUNDLE_DIR "/Contents/Executables/TroviaUpdate", bundle / "Contents/Executables/TroviaUpdate");
  for (const char *exe : {"Contents/Resources/update/install-update", "Contents/Executables/TroviaUpdate"})
    fs::permissions(bundle / exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  std::string out = (dir_.path() / file).string();
  RunResult r = RunCommand({"dpkg-deb", "--root-owner-group", "-Znone", "--build", tree.string(), out});
  EXPECT_EQ(r.status, 0) << r.output;
  return out;
}

std::string PackageRoot::installedVersion() const {
  // The format has no newline, so the output can be compared directly with a string such as 1.0.0.
  RunResult r = RunCommand({"dpkg-query", "--root=" + root(), "-W", "-f", "${Version}", "trovia"});
  return r.output;
}

}  // namespace trovia::test
