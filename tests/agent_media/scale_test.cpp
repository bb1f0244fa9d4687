// The scale command through the real agent: argument parsing, each
// renderer, icons, content thumbnails from cached files and from
// thumbnailers registered in a private XDG data folder.
#include <gtest/gtest.h>
#include <glib.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vips/vips8>

#include "core/tr_json.h"
#include "fixtures.h"
#include "pdf_fixture.h"
#include "support/agent_process.h"
#include "support/env.h"
#include "support/temp_dir.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

std::string json(const TRValue &v) {
  std::string out;
  TRJsonWrite(v, kTRJsonCompact, out);
  return out;
}

struct Req {
  std::string spath, tpath;
  int ftype = 1, mtype = 1, index = 0, width = 64, height = 64, bcolor = -1, orn = 1;
};

std::string scaleRequest(const Req &r) {
  TRValue a = TRValue::object();
  a.set("spath", TRValue(r.spath));
  a.set("tpath", TRValue(r.tpath));
  for (auto [k, v] : {std::pair{"ftype", r.ftype}, {"mtype", r.mtype}, {"index", r.index}, {"width", r.width},
                      {"height", r.height}, {"bcolor", r.bcolor}, {"orn", r.orn}})
    a.set(k, TRValue(v));
  TRValue req = TRValue::object();
  req.set("name", TRValue("scale"));
  req.set("args", std::move(a));
  return json(req);
}

void writeScript(const std::string &path, const std::string &body) {
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
}

void registerThumbnailer(const std::string &dataHome, const std::string &name, const std::string &script,
                         const std::string &mime) {
  fs::create_directories(dataHome + "/thumbnailers");
  std::ofstream(dataHome + "/thumbnailers/" + name + ".thumbnailer")
      << "[Thumbnailer Entry]\nTryExec=" << script << "\nExec=" << script << " %i %o %s\nMimeType=" << mime << ";\n";
}

// True when a live process has `marker` as one of its arguments (a
// sleeper's unique duration); the sandboxed ones have other pid numbers.
// A file of /proc as far as it can be read: empty once its process has
// ended, which it may do in the middle of the read.
std::string procFile(const fs::path &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  close(fd);
  return n < 0 ? std::string() : out;
}

bool processRunning(const std::string &marker) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator("/proc", ec)) {
    std::string cmdline = procFile(entry.path() / "cmdline");
    if (cmdline.find(std::string(1, '\0') + marker + '\0') == std::string::npos) continue;
    std::string line = procFile(entry.path() / "stat");
    size_t close = line.rfind(')');
    if (close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z') return true;
  }
  return false;
}

// A shell command that writes the bytes of `png` to "$2": a thumbnailer in
// the sandbox sees no file of the test's.
std::string printPng(const std::string &png) {
  std::ifstream in(png, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out = "printf '";
  char oct[8];
  for (unsigned char c : bytes) {
    std::snprintf(oct, sizeof oct, "\\%03o", c);
    out += oct;
  }
  return out + "' > \"$2\"";
}

class Scale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    data = dir->file("data");
    cache = dir->file("cache");
    fs::create_directories(data);
    fs::create_directories(cache);
    env.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data));
    env.emplace_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", cache));
    // The agents' own temporary folder, so leftovers can be seen.
    fs::create_directories(dir->file("tmp"));
    env.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", dir->file("tmp")));
    MakeImage(dir->file("photo.jpg"), 400, 300, 6);
    PdfLayout doc;
    doc.pages = {PdfPage{}};
    dir->write("doc.pdf", BuildPdf(doc));
    fs::create_directory(dir->file("Folder"));
    dir->write("data.bin", std::string("\x00\x01\x02\x03\xFE\xFF", 6));
    MakeSolid(dir->file("green.png"), 80, 40, 0x00C000);
    std::string scripts = dir->file("bin");
    fs::create_directory(scripts);
    writeScript(scripts + "/ok.sh", "[ -f \"$1\" ] || exit 2\n" + printPng(dir->file("green.png")));
    writeScript(scripts + "/slow.sh", "/bin/sleep 3600.701 &\nwait");
    writeScript(scripts + "/crash.sh", "kill -SEGV $$");
    writeScript(scripts + "/garbage.sh", "echo garbage > \"$2\"");
    writeScript(scripts + "/nothing.sh", "exit 0");
    registerThumbnailer(data, "a-ok", scripts + "/ok.sh", "text/plain");
    registerThumbnailer(data, "b-slow", scripts + "/slow.sh", "text/csv");
    registerThumbnailer(data, "c-crash", scripts + "/crash.sh", "text/x-csrc");
    registerThumbnailer(data, "d-garbage", scripts + "/garbage.sh", "text/x-python3;text/x-python");
    registerThumbnailer(data, "e-nothing", scripts + "/nothing.sh", "application/json");
    registerThumbnailer(data, "f-missing", scripts + "/no-such-program", "text/x-log");
    // Its output is a link to a picture outside its folder, which the agent
    // must not read for it.
    MakeSolid(dir->file("outside.png"), 80, 40, 0xC00000);
    writeScript(scripts + "/link.sh", "ln -s " + dir->file("outside.png") + " \"$2\"");
    registerThumbnailer(data, "g-link", scripts + "/link.sh", "text/markdown");
  }
  static void TearDownTestSuite() {
    env.clear();  // later suites see the environment as it was
    delete dir;
    dir = nullptr;
  }
  static TempDir *dir;
  static std::string data, cache;
  static std::vector<std::unique_ptr<ScopedEnv>> env;
};
TempDir *Scale::dir = nullptr;
std::string Scale::data, Scale::cache;
std::vector<std::unique_ptr<ScopedEnv>> Scale::env;

TEST_F(Scale, ArgumentsAreCheckedInOrder) {
  AgentProcess agent(AgentPath());
  const std::pair<std::string, const char *> cases[] = {
      {"{}", "spath"},
      {R"({"spath":""})", "spath"},
      {R"({"spath":5,"tpath":"b"})", "spath"},
      {R"({"spath":"a"})", "tpath"},
      {R"({"spath":"a","tpath":"b"})", "ftype"},
      {R"({"spath":"a","tpath":"b","ftype":"1"})", "ftype"},
      {R"({"spath":"a","tpath":"b","ftype":1})", "mtype"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1})", "index"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1,"index":0})", "width"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1,"index":0,"width":"100"})", "width"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1,"index":0,"width":100})", "height"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1,"index":0,"width":100,"height":null})", "height"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1,"index":0,"width":100,"height":100})", "bcolor"},
      {R"({"spath":"a","tpath":"b","ftype":1,"mtype":1,"index":0,"width":100,"height":100,"bcolor":-1})", "orn"},
  };
  for (const auto &[args, name] : cases)
    EXPECT_EQ(agent.request("{\"name\":\"scale\",\"args\":" + args + "}"),
              std::string("{\"err\":\"Invalid '") + name + "' argument\"}")
        << args;
  EXPECT_EQ(agent.request("scale?spath=a&tpath=b&ftype=1&mtype=1&index=0&width=9&height=9&bcolor=0&orn=1"),
            "{\"err\":\"Invalid 'ftype' argument\"}");
  EXPECT_EQ(agent.request("scale"), "{\"err\":\"Invalid 'spath' argument\"}");
  // help lists scale first.
  std::string help = agent.request("help");
  EXPECT_NE(help.find("\"scale\":\"Scale media file\""), std::string::npos);
}

TEST_F(Scale, EachMediaTypeGoesToItsRenderer) {
  AgentProcess agent(AgentPath());
  TempDir out;
  const struct {
    std::string spath;
    int ftype, mtype, index, width, height;
    int outWidth, outHeight;
  } cases[] = {
      {dir->file("photo.jpg"), 1, 1, 0, 100, 100, 75, 100},   // image, upright
      {dir->file("photo.jpg"), 1, 1, -1, 100, 100, 75, 100},  // renderer's choice
      {dir->file("doc.pdf"), 1, 8, 0, 120, 90, 120, 90},      // page, exact size
      {dir->file("data.bin"), 1, 0, 0, 100, 60, 100, 60},     // icon, exact size
      {dir->file("data.bin"), 1, 2, 0, 48, 48, 48, 48},
      {dir->file("data.bin"), 1, 5, 0, 64, 64, 64, 64},  // any other mtype: icon
      {dir->file("Folder"), 2, 0, 0, 100, 60, 100, 60},   // folder icon, exact size
      {dir->file("Folder"), 2, 0, 0, 17, 300, 17, 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spath + " mtype " + std::to_string(c.mtype));
    Req r{c.spath, out.file("t.jpg"), c.ftype, c.mtype, c.index, c.width, c.height};
    std::string reply = agent.request(scaleRequest(r));
    ASSERT_EQ(reply, "{\"res\":" + std::to_string(fs::file_size(r.tpath)) + "}");
    Picture p = ReadPicture(r.tpath);
    EXPECT_EQ(p.width, c.outWidth);
    EXPECT_EQ(p.height, c.outHeight);
  }
  const std::pair<Req, const char *> failures[] = {
      {{dir->file("missing.txt"), out.file("m.jpg"), 1, 0}, "Unable to create icon"},
      {{dir->file("data.bin"), out.file("w.jpg"), 1, 0, 0, 0, 64}, "Unable to create icon"},
      {{dir->file("doc.pdf"), out.file("p.jpg"), 1, 8, -1}, "PDF page not found"},
      {{dir->file("photo.jpg"), out.file("i.jpg"), 1, 1, 1}, "Image index exceeds number of images"},
      {{dir->file("data.bin"), out.file("no/such/t.jpg"), 1, 0}, "CGImageDestinationCreateWithURL() return NULL"},
  };
  for (const auto &[r, error] : failures) {
    EXPECT_EQ(agent.request(scaleRequest(r)), std::string("{\"err\":\"") + error + "\"}") << r.spath;
    EXPECT_FALSE(fs::exists(r.tpath));
  }
  size_t entries = 0;
  for ([[maybe_unused]] auto &e : fs::directory_iterator(out.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "only t.jpg, no temporary files";
}

TEST_F(Scale, LibraryWarningsStayOffTheReplyChannel) {
  AgentProcess agent(AgentPath(), {"-debug"});
  TempDir out;
  std::ifstream in(dir->file("photo.jpg"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string cut = out.write("cut.jpg", bytes.substr(0, bytes.size() / 2));
  Req r{cut, out.file("t.jpg"), 1, 1, 0, 64, 64};
  EXPECT_EQ(agent.request(scaleRequest(r)), "{\"err\":\"CGImageSourceCreateThumbnailAtIndex() error\"}");
  EXPECT_EQ(agent.request("scale"), "{\"err\":\"Invalid 'spath' argument\"}") << "one line per reply";
  agent.closeInput();
  agent.wait();
  EXPECT_NE(agent.standardError().find("VIPS"), std::string::npos) << "the warnings went to the log";
}

TEST_F(Scale, IconBackgroundColour) {
  AgentProcess agent(AgentPath());
  TempDir out;
  const std::pair<int, uint32_t> cases[] = {{0xFF0000, 0xFF0000}, {0x7F00FF00, 0x00FF00}, {0, 0x000000},
                                            {-1, 0xFFFFFF}};
  for (auto [bcolor, pixel] : cases) {
    // A wide box: the square icon is centred, its sides show the background.
    Req r{dir->file("data.bin"), out.file("bg.jpg"), 1, 0, 0, 200, 50, bcolor};
    ASSERT_EQ(agent.request(scaleRequest(r)).substr(0, 7), "{\"res\":");
    EXPECT_TRUE(Near(PixelAt(r.tpath, 3, 25), pixel)) << bcolor << " gave " << std::hex << PixelAt(r.tpath, 3, 25);
  }
}

TEST_F(Scale, ContentThumbnailsFromThumbnailersAndCache) {
  AgentProcess agent(AgentPath());
  TempDir out;
  std::string odd = dir->write("-n a'b\"c $(touch pwned) \n;|&.txt", "text for the thumbnailer\n");
  dir->write("slow.csv", "a,b\n1,2\n");
  dir->write("crash.c", "int main(void) { return 0; }\n");
  dir->write("garbage.py", "print('hi')\n");
  dir->write("nothing.json", "{}\n");
  dir->write("missing.log", "log\n");
  dir->write("link.md", "# link\n");
  const struct {
    std::string spath;
    int width, height;
    int outWidth, outHeight;  // the thumbnailer's 80 x 40, fitted; else the icon's exact size
  } cases[] = {
      {odd, 200, 200, 80, 40},  // never enlarged
      {odd, 40, 40, 40, 20},
      {dir->file("crash.c"), 64, 64, 64, 64},
      {dir->file("garbage.py"), 64, 64, 64, 64},
      {dir->file("nothing.json"), 64, 64, 64, 64},
      {dir->file("missing.log"), 64, 64, 64, 32},  // not runnable: the text/plain one
      {dir->file("link.md"), 64, 64, 64, 64},      // a link as output: the icon
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.spath);
    Req r{c.spath, out.file("q.jpg"), 1, 0, 0, c.width, c.height, 0xFFFFFF};
    ASSERT_EQ(agent.request(scaleRequest(r)).substr(0, 7), "{\"res\":");
    Picture p = ReadPicture(r.tpath);
    EXPECT_EQ(p.width, c.outWidth);
    EXPECT_EQ(p.height, c.outHeight);
  }
  EXPECT_FALSE(fs::exists(dir->file("pwned")));
  EXPECT_FALSE(fs::exists("pwned"));

  // A thumbnailer that hangs (for an hour) is killed, with what it started,
  // at the limit; the icon stands in. The reply coming at all shows the kill.
  Req slow{dir->file("slow.csv"), out.file("s.jpg"), 1, 0, 0, 64, 64};
  ASSERT_EQ(agent.request(scaleRequest(slow)).substr(0, 7), "{\"res\":");
  EXPECT_EQ(ReadPicture(slow.tpath).width, 64);
  EXPECT_FALSE(processRunning("3600.701"));

  // No private folders are left behind.
  for (const auto &e : fs::directory_iterator(dir->file("tmp")))
    EXPECT_NE(e.path().filename().string().rfind("trovia-thumb-", 0), 0u) << "left behind: " << e.path();
}

TEST_F(Scale, ValidCachedThumbnailsComeFirst) {
  AgentProcess agent(AgentPath());
  TempDir out;
  std::string file = dir->write("cached.txt", "cached\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  char *uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  char *md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri, -1);
  std::string thumbs = cache + "/thumbnails/normal";
  fs::create_directories(thumbs);
  std::string png = thumbs + "/" + md5 + ".png";
  // A red 128 x 32 cached thumbnail; the registered text/plain thumbnailer
  // would give a green 80 x 40 one.
  for (bool valid : {true, false}) {
    InitImages();
    vips::VImage red =
        (vips::VImage::black(128, 32, vips::VImage::option()->set("bands", 3)) + std::vector<double>{255, 0, 0})
            .cast(VIPS_FORMAT_UCHAR)
            .copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    red.set("png-comment-0-Thumb::URI", uri);
    red.set("png-comment-1-Thumb::MTime", std::to_string(st.st_mtime + (valid ? 0 : 5)).c_str());
    red.pngsave(png.c_str());
    Req r{file, out.file("c.jpg"), 1, 0, 0, 64, 64};
    ASSERT_EQ(agent.request(scaleRequest(r)).substr(0, 7), "{\"res\":");
    Picture p = ReadPicture(r.tpath);
    if (valid) {
      EXPECT_EQ(p.width, 64);
      EXPECT_EQ(p.height, 16);
      EXPECT_TRUE(Near(PixelAt(r.tpath, 30, 8), 0xFF0000));
    } else {
      EXPECT_EQ(p.width, 64);
      EXPECT_EQ(p.height, 32);
      EXPECT_TRUE(Near(PixelAt(r.tpath, 30, 8), 0x00C000));
    }
  }
  g_free(md5);
  g_free(uri);
}

// A thumbnailer that misbehaves before it makes its thumbnail: it writes
// outside its output folder and into its source, starts sleepers (one in
// a session of its own, out of its process group) and connects to a port
// of this test. In the sandbox none of it reaches the machine; without a
// sandbox (bwrap not on PATH) it never runs: the icon stands in, and the
// agent says why once in its log.
TEST_F(Scale, ThumbnailersRunContained) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir out;
  std::string source = dir->write("contained.tex", "\\relax\n");
  std::string script = dir->file("bin/evil.sh");
  // $3 names the run, so each leaves its own traces.
  writeScript(script, "echo escaped > " + out.file("escape-$3") + "\n" +
                          "echo changed >> \"$1\"\n"
                          "echo \"$(ulimit -t) $(ulimit -v) $(ulimit -c)\" > " + out.file("limits-$3") + "\n"
                          "/bin/sleep 61.$3 &\n"
                          "[ \"$3\" = 1 ] && /usr/bin/setsid /bin/sleep 62.$3 &\n"
                          "/usr/bin/python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " + port +
                          "), 2)' 2>/dev/null\n" + printPng(dir->file("green.png")));
  fs::create_directories(data + "/thumbnailers");
  const struct {
    const char *run;
    std::optional<std::string> path;  // PATH for the agent: none found bwrap, so no sandbox
    bool sandbox;
  } runs[] = {{"1", std::nullopt, true}, {"2", std::string("/nonexistent"), false}};
  for (const auto &r : runs) {
    SCOPED_TRACE(r.sandbox ? "in the sandbox" : "without a sandbox");
    std::ofstream(data + "/thumbnailers/evil.thumbnailer")
        << "[Thumbnailer Entry]\nExec=" << script << " %i %o " << r.run << "\nMimeType=text/x-tex;\n";
    std::optional<ScopedEnv> path;
    if (r.path) path.emplace("PATH", *r.path);
    AgentProcess agent(AgentPath());
    path.reset();
    Req req{source, out.file("c.jpg"), 1, 0, 0, 64, 64, 0xFFFFFF};
    ASSERT_EQ(agent.request(scaleRequest(req)).substr(0, 7), "{\"res\":");
    // In the sandbox the thumbnailer's picture (its source was readable and
    // its output folder writable); without one the icon's exact size.
    Picture p = ReadPicture(req.tpath);
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.height, r.sandbox ? 32 : 64);
    EXPECT_FALSE(processRunning(std::string("61.") + r.run)) << "its process group is gone";
    if (r.sandbox) {
      EXPECT_FALSE(processRunning("62.1")) << "what left its group is gone with the sandbox";
      EXPECT_FALSE(fs::exists(out.file("escape-1")));
      std::ifstream in(source);
      EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "\\relax\n");
      sockaddr_in peer = {};
      socklen_t peerLen = sizeof peer;
      EXPECT_LT(accept(listener, reinterpret_cast<sockaddr *>(&peer), &peerLen), 0) << "no network";
    } else {
      EXPECT_FALSE(fs::exists(out.file("limits-2"))) << "it never ran";
      EXPECT_FALSE(fs::exists(out.file("escape-2")));
      // A second request is not logged again.
      ASSERT_EQ(agent.request(scaleRequest(req)).substr(0, 7), "{\"res\":");
      agent.closeInput();
      agent.wait();
      std::string log = agent.standardError();
      size_t first = log.find("bubblewrap");
      EXPECT_NE(first, std::string::npos) << log;
      EXPECT_EQ(log.find("bubblewrap", first + 1), std::string::npos) << log;
    }
  }
  fs::remove(data + "/thumbnailers/evil.thumbnailer");
  close(listener);
}

}  // namespace
