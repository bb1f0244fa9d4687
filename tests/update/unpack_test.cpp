// Unpacking bundle updates: what an archive may hold, and that nothing is
// ever written outside the folder it is unpacked into.
#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "helper_env.h"
#include "update_support.h"

namespace fs = std::filesystem;

namespace trovia::test {
namespace {

// Builds small tar archives with libarchive, runs the bundled TroviaUpdate program's unpack
// command on them, and judges it by its exit status and by what is then on disk. A list of members
// goes through writeArchive into a file, and unpack hands that file and a destination folder to
// the program. The tests create a new destination before each run, so no result depends on an
// earlier one.
struct Member {
  std::string name;
  char type;  // 'd' folder, 'f' file, 'l' symbolic link, 'h' hard link, 'p' fifo
  std::string content;  // file data or link target
  int mode = 0644;
};

// Members are written in list order, which the cases with a link made earlier or later rely on.
// The function returns void because ASSERT_EQ needs that; a failed open leaves only this function,
// not the calling test.
void writeArchive(const std::string &path, const std::vector<Member> &members) {
  archive *a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member &m : members) {
    archive_entry *e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.mode);
    switch (m.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'f':
        archive_entry_set_filetype(e, AE_IFREG);
        // Tar stores the size in the header, ahead of the data, so it must be set before
        // archive_write_header.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_write_header(a, e);
    // Only a plain file has data to follow; for links, content is the target and already went into
    // the header.
    if (m.type == 'f') archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The status is a wait status: 0 means a normal exit with code 0, and death by a signal is nonzero
// too.
RunResult unpack(const std::string &archive, const std::string &dest) {
  return RunCommand({TROVIA_BUNDLE_DIR "/Contents/Executables/TroviaUpdate", "unpack", archive, dest});
}

// Most refusal cases start with this valid member, so that the lack of an Info.ini cannot be what
// gets them refused.
const Member kInfo{"Trovia/Contents/Info.ini", 'f', "[Bundle]\nCFBundleVersion=2.0\n"};

TEST(Unpack, ABundleWithItsLinksAndModes) {
  TempDir dir;
  std::string archive = dir.file("u.tar"), dest = dir.file("dest");
  writeArchive(archive, {{"Trovia/", 'd', ""},
                         {"Trovia/Contents", 'd', ""},
                         kInfo,
                         {"./Trovia/Contents/Executables/Trovia", 'f', "#!/bin/sh\n", 04755},
                         {"Trovia/Contents/Resources/info-link", 'l', "../Info.ini"},
                         {"Trovia/Contents/Resources/through-folders", 'l', "../Executables/../Info.ini"},
                         {"Trovia/Contents/Resources/link-to-link", 'l', "info-link"},
                         {"Trovia/Contents/Resources/info-copy", 'h', "Trovia/Contents/Info.ini"}});
  fs::create_directory(dest);
  RunResult r = unpack(archive, dest);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(fileText(dest + "/Contents/Info.ini"), kInfo.content);
  EXPECT_EQ(fileText(dest + "/Contents/Resources/info-link"), kInfo.content);
  EXPECT_TRUE(fs::is_symlink(dest + "/Contents/Resources/info-link"));
  EXPECT_EQ(fileText(dest + "/Contents/Resources/through-folders"), kInfo.content);
  EXPECT_EQ(fileText(dest + "/Contents/Resources/link-to-link"), kInfo.content);
  // Info.ini and info-copy must share one inode; a plain copy would leave the count at 1.
  EXPECT_EQ(fs::hard_link_count(dest + "/Contents/Info.ini"), 2u);
  struct stat st;
  ASSERT_EQ(stat((dest + "/Contents/Executables/Trovia").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_FALSE(st.st_mode & S_ISUID) << "set-id bits are dropped";
}

// Checking a link's text alone is not enough. With s pointing to ".", the target "s/.." reads as
// the top folder itself, but following s first and then ".." ends in its parent. Likewise
// "../Info.ini" is fine in Contents/x, yet hard-linked as Trovia/h it would point beside the
// bundle.
TEST(Unpack, RefusesWhatLeavesTheBundleOrIsNotAFileFolderOrLink) {
  TempDir dir;
  // This is a sibling of the destination folders, so "../outside" seen from the unpacked top
  // folder would land exactly here.
  std::string outside = dir.file("outside");
  struct Case {
    const char *why;
    std::vector<Member> members;
  } cases[] = {
      {"absolute name", {kInfo, {outside, 'f', "x"}}},
      {"climbs with ..", {kInfo, {"Trovia/../outside", 'f', "x"}}},
      {"outside the top folder", {kInfo, {"Other/outside", 'f', "x"}}},
      {"top folder missing", {{"Contents/Info.ini", 'f', "x"}}},
      {"absolute link", {kInfo, {"Trovia/Contents/l", 'l', dir.path().string()}}},
      {"link climbing out", {kInfo, {"Trovia/Contents/l", 'l', "../../outside"}}},
      {"writing through a link", {kInfo, {"Trovia/Contents/l", 'l', "."}, {"Trovia/Contents/l/x", 'f', "x"}}},
      // Each link alone stays inside; together the second leaves.
      {"link through a link", {kInfo, {"Trovia/s", 'l', "."}, {"Trovia/u", 'l', "s/.."}}},
      {"link through a link made later", {kInfo, {"Trovia/u", 'l', "s/.."}, {"Trovia/s", 'l', "."}}},
      {"link through a link below", {kInfo, {"Trovia/Contents/s", 'l', "."}, {"Trovia/Contents/u", 'l', "s/../.."}}},
      {"link through a link to a folder",
       {kInfo, {"Trovia/Contents/x/", 'd', ""}, {"Trovia/s", 'l', "Contents/x"}, {"Trovia/u", 'l', "s/../.."}}},
      {"hard link to a symbolic link",
       {kInfo, {"Trovia/Contents/x/l", 'l', "../Info.ini"}, {"Trovia/h", 'h', "Trovia/Contents/x/l"}}},
      {"hard link to a system file", {kInfo, {"Trovia/Contents/h", 'h', "/etc/passwd"}}},
      {"hard link climbing out", {kInfo, {"Trovia/Contents/h", 'h', "Trovia/../outside"}}},
      {"fifo", {kInfo, {"Trovia/Contents/p", 'p', ""}}},
      {"no Info.ini", {{"Trovia/Contents/Executables/Trovia", 'f', "x"}}},
  };
  int n = 0;
  for (const Case &c : cases) {
    // The increment comes in the second declarator, after the archive name is built, so a0.tar
    // goes with d0.
    std::string archive = dir.file("a" + std::to_string(n) + ".tar"), dest = dir.file("d" + std::to_string(n++));
    writeArchive(archive, c.members);
    fs::create_directory(dest);
    RunResult r = unpack(archive, dest);
    EXPECT_NE(r.status, 0) << c.why << "\n" << r.output;
    EXPECT_FALSE(fs::exists(outside)) << c.why;
  }

  // Not an archive, and an archive cut short.
  std::ofstream(dir.file("junk")) << std::string(3000, 'j');
  // The big member makes the archive over 100000 bytes, so the cut at half falls inside its data,
  // after a complete Info.ini.
  writeArchive(dir.file("whole.tar"), {kInfo, {"Trovia/Contents/big", 'f', std::string(100000, 'b')}});
  std::string whole = fileText(dir.file("whole.tar"));
  std::ofstream(dir.file("cut.tar")) << whole.substr(0, whole.size() / 2);
  for (const char *name : {"junk", "cut.tar"}) {
    fs::create_directory(dir.file(std::string("d-") + name));
    EXPECT_NE(unpack(dir.file(name), dir.file(std::string("d-") + name)).status, 0) << name;
  }
}

}  // namespace
}  // namespace trovia::test
