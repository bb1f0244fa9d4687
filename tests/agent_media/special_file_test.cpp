// The image, PDF and property-list readers never open anything but a
// regular file: a FIFO (opening it would block) and a device node (its
// driver may act when opened) are refused unopened, as the open events
// that inotify reports show.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/reg_file.h"
#include "core/tr_json.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

using namespace trovia::test;

namespace {

std::string json(const TRValue &v) {
  std::string out;
  TRJsonWrite(v, kTRJsonCompact, out);
  return out;
}

std::string request(const char *name, std::initializer_list<std::pair<const char *, TRValue>> args) {
  TRValue a = TRValue::object();
  for (const auto &[k, v] : args) a.set(k, v);
  TRValue req = TRValue::object();
  req.set("name", TRValue(name));
  req.set("args", std::move(a));
  return json(req);
}

std::string scale(const std::string &path, int mtype, const std::string &target) {
  return request("scale", {{"spath", TRValue(path)}, {"tpath", TRValue(target)}, {"ftype", TRValue(1)},
                           {"mtype", TRValue(mtype)}, {"index", TRValue(0)}, {"width", TRValue(32)},
                           {"height", TRValue(32)}, {"bcolor", TRValue(-1)}, {"orn", TRValue(1)}});
}

// Open events of the watched nodes, by inotify.
class OpenWatch {
 public:
  OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { close(fd_); }
  void watch(const std::string &path) { ASSERT_GE(inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path; }
  bool opened() {
    char buf[4096];
    bool any = false;
    while (read(fd_, buf, sizeof buf) > 0) any = true;
    return any;
  }

 private:
  int fd_;
};

TEST(SpecialFiles, OpenerTakesOnlyRegularFiles) {
  TempDir dir;
  std::string regular = dir.write("a.jpg", "bytes");
  std::string fifo = dir.file("pipe.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string link = dir.file("link.jpg");
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
  const std::pair<std::string, int> cases[] = {
      {regular, 0}, {link, 0}, {fifo, EINVAL}, {dir.path().string(), EINVAL}, {dir.file("none"), ENOENT},
      {"", ENOENT}, {std::string("a.jpg\0.pdf", 9), ENOENT},
  };
  for (const auto &[path, expected] : cases) {
    int err = -1;
    std::optional<TRRegularFile> file = TRRegularFile::open(path, &err);
    EXPECT_EQ(err, expected) << path;
    EXPECT_EQ(file.has_value(), expected == 0) << path;
    if (!file) continue;
    // The path handed to libraries reads the very file that was checked.
    std::ifstream in(file->readPath());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "bytes");
    EXPECT_TRUE(S_ISREG(file->status().st_mode));
  }
}

// While a request names the identity of its file, the path opens only
// that very file: one put in its place (a folder swapped for a link, a file
// renamed over it) is refused, other paths are not concerned, and the
// expectation ends with the request.
TEST(SpecialFiles, AFileOtherThanTheOneCheckedIsRefused) {
  TempDir dir;
  std::string checked = dir.write("pic.png", "checked");
  std::string other = dir.write("other.png", "other");
  struct stat st;
  ASSERT_EQ(stat(checked.c_str(), &st), 0);
  const std::string fid = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                          std::to_string(static_cast<unsigned long long>(st.st_ino));
  unsigned long long dev = 0, ino = 0;
  ASSERT_TRUE(TRExpectedFile::parse(fid, &dev, &ino));
  for (const char *bad : {"", ":", "1:", ":2", "1:2:3", "a:1", "-1:2", "123456789012345678901:1"}) {
    unsigned long long d, i;
    EXPECT_FALSE(TRExpectedFile::parse(bad, &d, &i)) << bad;
  }
  {
    TRExpectedFile expect(checked, dev, ino);
    int err = -1;
    EXPECT_TRUE(TRRegularFile::open(checked, &err).has_value());
    EXPECT_TRUE(TRRegularFile::open(other, &err).has_value()) << "another path is not concerned";
    ASSERT_EQ(rename(other.c_str(), checked.c_str()), 0);
    EXPECT_FALSE(TRRegularFile::open(checked, &err).has_value());
    EXPECT_EQ(err, ESTALE);
  }
  int err = -1;
  EXPECT_TRUE(TRRegularFile::open(checked, &err).has_value()) << "the expectation ends with its request";
}

TEST(SpecialFiles, ReadersRefuseWithoutOpening) {
  TempDir dir;
  OpenWatch watch;
  std::vector<std::string> nodes;
  for (const char *name : {"pipe.jpg", "pipe.pdf", "pipe.plist"}) {
    std::string path = dir.file(name);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    nodes.push_back(path);
  }
  // A copy of the null device, where this user may make device nodes.
  for (const char *name : {"dev.jpg", "dev.pdf", "dev.plist"}) {
    std::string path = dir.file(name);
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) nodes.push_back(path);
  }
  for (const std::string &node : nodes) watch.watch(node);
  // Reached through a symbolic link too.
  std::string link = dir.file("link.jpg");
  ASSERT_EQ(symlink(nodes.front().c_str(), link.c_str()), 0);
  nodes.push_back(link);

  AgentProcess agent(AgentPath());
  std::string target = dir.file("t.jpg");
  for (const std::string &node : nodes) {
    SCOPED_TRACE(node);
    if (node.ends_with(".jpg")) {
      EXPECT_EQ(agent.request(scale(node, 1, target)), R"({"err":"CGImageSourceCreateWithURL() return NULL"})");
    } else if (node.ends_with(".pdf")) {
      EXPECT_EQ(agent.request(scale(node, 8, target)), R"({"err":"Unable to open PDF document"})");
    } else {
      EXPECT_EQ(agent.request(request("plist", {{"path", TRValue(node)}})),
                "{\"err\":\"Cannot read property list '" + node + "': Not a regular file\"}");
    }
    EXPECT_FALSE(watch.opened());
  }
}

}  // namespace
