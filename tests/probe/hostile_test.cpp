// Files that break off, lie or hold nothing but boxes come back with an
// error or partial facts from one fenced copy, and the probe goes on
// answering. Another account's links, pipes and swapped files in a shared
// folder are refused; tag texts are cleaned.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "probe/probe_support.h"
#include "probe_facts.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace trovia::test {
namespace {

// Built from a list of four chars, so zero bytes are kept; a C string would end at the first of
// them.
std::string bigEndian32(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// The length counts its own four bytes and the four of the type: box("free", "") is eight bytes
// long and says 8.
std::string box(const std::string &type, const std::string &body) { return bigEndian32(8 + body.size()) + type + body; }

// Read in binary so that sizes and comparisons hold byte for byte. A file that cannot be opened
// gives an empty string.
std::string fileBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Empty when the reply has no error text, so a comparison with an expected message also fails on a
// reply that succeeded.
std::string errorOf(const TRValue &reply) {
  const TRValue *e = reply.find("err");
  return e && e->isString() ? e->string() : "";
}

TEST(ProbeHostile, BrokenAndLyingFilesGiveAnErrorOrPartialFactsAndTheProbeGoesOn) {
  TempDir dir;
  std::string clip = dir.file("clip.mp4"), webm = dir.file("clip.webm");
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:duration=1", "-c:v", "libx264", "-preset", "ultrafast", clip});
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:duration=1", "-c:v", "libvpx", "-deadline", "realtime", webm});
  std::string mp4 = fileBytes(clip), mkv = fileBytes(webm);
  // The fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(256 * 1024, '\0');
  for (char &c : noise) c = static_cast<char>(random());
  std::string boxes = box("ftyp", "isom\0\0\0\0isom");
  // 4100 empty boxes side by side, eight bytes each: many entries in very little data.
  for (int i = 0; i < 4100; ++i) boxes += box("free", "");
  std::string nested = box("ftyp", "isom\0\0\0\0isom");
  // Each turn wraps everything so far in one more box, so the same count goes into depth instead
  // of length. The size of each level is right; only the nesting is extreme.
  for (int i = 0; i < 4100; ++i) nested = box("moov", nested);

  struct Hostile {
    std::string name, bytes;
    bool factsAllowed;  // partial facts are as good an answer as an error
  };
  // The cut WebM may give facts because Matroska describes its tracks near the start, ahead of the
  // frames. In the other cases no part of the data lets a reader find a track.
  const std::vector<Hostile> cases = {
      {"cut.mp4", mp4.substr(0, mp4.size() / 2), false},  // the index at the end is missing
      {"cut.webm", mkv.substr(0, mkv.size() / 3), true},
      {"noise.mp4", noise, false},
      {"text.mkv", std::string(5000, 'a') + "\n", false},
      {"boxes.mp4", boxes, false},
      {"nested.mov", nested, false},
      {"empty.mp3", "", false},
  };
  ProbeClient probe;
  for (const Hostile &h : cases) {
    SCOPED_TRACE(h.name);
    std::string path = dir.write(h.name, h.bytes);
    // A still: an error and no file, or a picture of the part there is.
    TRValue extra = TRValue::object();
    std::string still = dir.file(h.name + ".jpg");
    extra.set("out", still);
    extra.set("side", 128);
    TRValue frame = probe.request(ProbeRequestLine("frame", path, extra));
    // A probe that died or hung up would leave no object here, which is told apart from an error
    // it reported.
    ASSERT_TRUE(frame.isObject()) << "no reply";
    if (frame.find("res")) EXPECT_TRUE(h.factsAllowed);
    // Holds both ways: a success must have written the still, and an error must not leave a file
    // behind, not even a partial one.
    EXPECT_EQ(std::filesystem::exists(still), frame.find("res") != nullptr) << errorOf(frame);
    TRValue reply = probe.probe(path);
    ASSERT_TRUE(reply.isObject()) << "no reply";
    if (const TRValue *res = reply.find("res")) {
      std::string kind = res->find("kind")->string();
      // A plain "file" is accepted in place of an error, since it claims nothing about the
      // content. A duration would be such a claim, so it is ruled out below.
      if (!h.factsAllowed) EXPECT_EQ(kind, "file") << "no media, no kind";
      else EXPECT_EQ(kind, "video");
      EXPECT_FALSE(res->find("duration") && !h.factsAllowed);
    } else {
      EXPECT_FALSE(errorOf(reply).empty());
    }
  }
  // Still the same process, answering.
  TRValue plain = probe.probe(clip);
  // Asked of the same client after all the broken files, with the intact clip that two of them
  // derive from or resemble, so a damaged state would show here.
  ASSERT_TRUE(plain.find("res"));
  EXPECT_EQ(plain.find("res")->find("kind")->string(), "video");
}

TEST(ProbeHostile, RequestsThatAreNotRightAreAnsweredWithAnError) {
  TempDir dir;
  // The file exists and is a regular one, so the errors expected for it can only concern the
  // arguments.
  std::string file = dir.write("a.wav", "RIFF");
  ProbeClient probe;
  // The identity values of 1 match no file made here; they only have to be present. The missing
  // path and the directory are expected to be reported for what they are, not as a changed file.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "Invalid request"},
      {R"({"name":"minfo","args":{}})", "Command not found"},
      {R"({"name":"probe","args":{"path":"relative.mp4","dev":1,"ino":1,"size":1,"mtime":1}})", "The path must be absolute"},
      {R"({"name":"probe","args":{"path":")" + file + R"("}})", "Missing argument"},
      {R"({"name":"probe","args":{"path":")" + dir.file("gone.mp4") + R"(","dev":1,"ino":1,"size":1,"mtime":1}})", "No such file"},
      {R"({"name":"probe","args":{"path":")" + dir.path().string() + R"(","dev":1,"ino":1,"size":1,"mtime":1}})", "Not a regular file"},
      {R"({"name":"cover","args":{"path":")" + file + R"("}})", "Missing argument: out"},
  };
  for (const auto &[line, error] : cases) {
    SCOPED_TRACE(line);
    // rfind at position 0 tests for a prefix, so "Missing argument" also accepts a message that
    // goes on to name the argument. The second request is sent only when the check fails, to print
    // the answer.
    EXPECT_EQ(errorOf(probe.request(line)).rfind(error, 0), 0u) << errorOf(probe.request(line));
  }
  // A name given as its bytes (one that is not UTF-8).
  std::string latin1 = dir.path().string() + "/caf\xe9.wav";
  Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", latin1});
  std::string hex;
  // The loop variable is unsigned so that the shift gives an index from 0 to 15: the byte 0xe9
  // becomes "e9".
  for (unsigned char c : latin1) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  std::string line = ProbeRequestLine("probe", latin1);
  std::string quoted = "\"path\":";
  size_t at = line.find(quoted);
  // Finds the closing quote of the path by the comma after it, so the path must not be the last
  // member of the object. The replacement takes that quote but leaves the comma, and the file's
  // identity that follows stays as it was.
  size_t end = line.find("\",", at);
  line.replace(at, end + 1 - at, "\"pathHex\":\"" + hex + "\"");
  TRValue reply = probe.request(line);
  ASSERT_TRUE(reply.find("res")) << errorOf(reply);
  EXPECT_EQ(reply.find("res")->find("kind")->string(), "audio");
}

// A folder that other accounts write into, as a shared media folder is.
class SharedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Anyone may create files here, but the sticky bit lets an account rename or delete only its
    // own, as in /tmp. chmod is used because its mode is not reduced by the umask.
    ASSERT_EQ(chmod(dir_.path().c_str(), 01777), 0);
    secretDir_ = dir_.path() / "root-only";
    std::filesystem::create_directory(secretDir_);
    // Shuts the other account out of the directory. It can still plant a link to a path inside, as
    // making a symbolic link does not look at the target.
    ASSERT_EQ(chmod(secretDir_.c_str(), 0700), 0);
    secret_ = (secretDir_ / "private.wav").string();
    Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=Private Recording", secret_});
  }
  // Runs `argv` as the other account.
  static void asOther(const std::vector<std::string> &argv) {
    RunResult r = RunCommand(AsUser("nobody", "nogroup", argv));
    // If the command failed, nothing was planted and the test would prove nothing. The ASSERT
    // leaves only this helper: the test is marked as failed but runs on.
    ASSERT_EQ(r.status, 0) << r.output;
  }
  TempDir dir_;
  std::filesystem::path secretDir_;
  std::string secret_;
};

TEST_F(SharedFolder, AnotherAccountsLinksAndPipesAreNotFollowedOrOpened) {
  std::string link = dir_.file("song.wav"), fifo = dir_.file("clip.mp4");
  asOther({"ln", "-s", secret_, link});
  asOther({"mkfifo", fifo});
  ProbeClient probe;
  // Asked about with the identity of what the link leads to, as a server
  // that followed it would.
  TRValue viaLink = probe.request(ProbeRequestLine("probe", link));
  EXPECT_EQ(errorOf(viaLink), "Not a regular file");
  // No facts may come with the error, as they would tell the title of the private recording.
  EXPECT_EQ(viaLink.find("res"), nullptr);
  // A pipe is never opened (opening one for reading waits for a writer).
  EXPECT_EQ(errorOf(probe.request(ProbeRequestLine("probe", fifo))), "Not a regular file");
}

TEST_F(SharedFolder, AFileSwappedAfterTheServerLookedIsNotRead) {
  std::string song = dir_.file("song.wav"), other = dir_.file("other.wav");
  asOther({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=duration=1", "-metadata", "title=Theirs", song});
  asOther({"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=duration=2", "-metadata", "title=Swapped", other});
  // The server saw the first file; the other account renames another over it.
  std::string asked = ProbeRequestLine("probe", song);
  // Must come after the request line is built, which then still holds the identity of the first
  // file. The sticky bit allows the rename because the other account owns both files.
  asOther({"mv", "-f", other, song});
  ProbeClient probe;
  EXPECT_EQ(errorOf(probe.request(asked)), "The file changed");
  // Builds a new request with the identity of the file that is there now, so the same path is
  // answered again.
  TRValue now = probe.probe(song);
  ASSERT_TRUE(now.find("res"));
}

TEST_F(SharedFolder, ACoverOrAStillIsNeverWrittenThroughAPlantedLink) {
  std::string pic = dir_.file("red.png"), song = dir_.file("cover.mp3"), target = (secretDir_ / "keep.txt").string();
  Ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=32x32", "-frames:v", "1", pic});
  Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", "-i", pic, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame",
          "-c:v", "mjpeg", "-disposition:v", "attached_pic", song});
  {
    // A temporary stream, closed at the end of the statement, so the text is on disk before the
    // probe is asked.
    std::ofstream(target) << "kept";
  }
  std::string out = dir_.file("cover.jpg"), still = dir_.file("still.jpg"), clip = dir_.file("clip.mp4");
  Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:duration=1", "-c:v", "libx264", "-preset", "ultrafast", clip});
  asOther({"ln", "-s", target, out});
  asOther({"ln", "-s", target, still});
  TRValue extra = TRValue::object();
  extra.set("out", out);
  ProbeClient probe;
  EXPECT_EQ(errorOf(probe.request(ProbeRequestLine("cover", song, extra))), "The cover file cannot be made");
  // Nor a video's still.
  extra.set("out", still);
  // The same object is used again: "out" now names the second link, and "side" is added because a
  // still needs it.
  extra.set("side", 128);
  EXPECT_EQ(errorOf(probe.request(ProbeRequestLine("frame", clip, extra))), "The thumbnail file cannot be made");
  // The errors alone would not show whether the target had been opened and emptied first; its
  // content does.
  EXPECT_EQ(fileBytes(target), "kept");
}

TEST(ProbeText, TagsAreCleanedAndCut) {
  // Line breaks and tabs become spaces, while other control characters are dropped: of the escape
  // sequence only the escape byte goes and "[31m" stays as text. Invalid UTF-8 is replaced byte by
  // byte, so the three bytes of the encoded surrogate give three replacement characters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Night Drive  ", "Night Drive"},
      {"line\nbreak\ttab", "line break tab"},
      {"bell\x07 and escape\x1b[31m", "bell and escape[31m"},
      {"caf\xe9", "caf\xef\xbf\xbd"},             // Latin-1 byte: a replacement character
      {"\xc2\x85next line", "next line"},            // a C1 control
      {"\xed\xa0\x80surrogate", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdsurrogate"},
      {"\x01\x02", ""},
  };
  for (const auto &[in, out] : cases) EXPECT_EQ(ProbeCleanText(in), out) << in;
  std::string longText;
  for (int i = 0; i < 1000; ++i) longText += "\xc3\xa9";  // é
  std::string cut = ProbeCleanText(longText);
  // Each é takes two bytes, so this size means that the limit counts characters and that none is
  // split at the cut. A limit in bytes would give half as much.
  EXPECT_EQ(cut.size(), kProbeMaxText * 2);
}

}  // namespace
}  // namespace trovia::test
