// Stills of videos for their thumbnails, asked of a real TroviaProbe: the
// frame a tenth of the way in, a later one where that one is black, the
// display shape (rotation, anamorphic pixels) and the size kept, and
// errors that leave no file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "probe/probe_support.h"
#include "probe_frame.h"
#include "support/temp_dir.h"

namespace trovia::test {
namespace {

namespace fs = std::filesystem;

// ffmpeg's arguments for a video of solid colours one after the other,
// each for its seconds, at 160 x 120 and 25 frames a second (`filter`
// applied to the whole).
std::vector<std::string> colours(const std::vector<std::pair<std::string, double>> &parts,
                                 const std::string &filter = "") {
  std::vector<std::string> args;
  std::string inputs;
  for (size_t i = 0; i < parts.size(); ++i) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "color=c=" + parts[i].first + ":s=160x120:r=25:d=" +
                                                      std::to_string(parts[i].second)});
    inputs += "[" + std::to_string(i) + "]";
  }
  std::string graph = inputs + "concat=n=" + std::to_string(parts.size()) + ":v=1:a=0";
  if (!filter.empty()) graph += "," + filter;
  args.insert(args.end(), {"-filter_complex", graph});
  return args;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TRValue frameOf(ProbeClient &probe, const std::string &video, const std::string &out, int size) {
  TRValue extra = TRValue::object();
  extra.set("out", out);
  extra.set("side", size);
  return probe.request(ProbeRequestLine("frame", video, extra));
}

std::string errorOf(const TRValue &reply) {
  const TRValue *e = reply.find("err");
  return e && e->isString() ? e->string() : "";
}

bool near(uint32_t a, uint32_t b, int tolerance = 40) {
  for (int shift : {16, 8, 0}) {
    int d = static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255);
    if (d > tolerance || d < -tolerance) return false;
  }
  return true;
}

TEST(ProbeFrame, AStillATenthInLaterWhereThatIsBlackUprightAndInShape) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int size;
    int width, height;   // of the JPEG
    uint32_t centre;     // its colour in the middle
    double from, to;     // the frame's time
    bool dark;
  };
  const std::vector<Case> cases = {
      // 10 s: the tenth (1 s) falls in the green part, past a key frame
      // at the cut from blue, and the next key frame is far after it:
      // the frames from the one before are decoded up to the tenth.
      {"tenth.mp4", join({colours({{"blue", 0.5}, {"green", 3.5}, {"red", 6}}), kH264}), 256, 160, 120, 0x008000,
       0.9, 1.1, false},
      // A key frame just after the tenth (at 2.5 s of 20) is taken as it is.
      {"key.mp4", join({colours({{"white", 2.5}, {"lime", 17.5}}), kH264, {"-force_key_frames", "2.5"}}), 256, 160,
       120, 0x00ff00, 2.4, 2.6, false},
      // Black for 3 s of 10: the tenth and the quarter are black, the
      // still at four tenths (or a key frame just after) is not.
      {"fade.mkv", join({colours({{"black", 3}, {"yellow", 7}}), {"-c:v", "mpeg4"}}), 256, 160, 120, 0xffff00, 3.9,
       4.8, false},
      {"night.webm", join({colours({{"black", 4}}), {"-c:v", "libvpx", "-deadline", "realtime"}}), 256, 160, 120,
       0x000000, 0, 4, true},
      // Pixels twice as wide as high: shown 320 x 120.
      {"wide.mp4", join({colours({{"red", 2}}, "setsar=2"), kH264}), 128, 128, 48, 0xff0000, 0.1, 0.3, false},
      // A transport stream is sought by time, not to a key frame: with
      // its only key frame at the start, its frames are read from there.
      {"one key.ts", join({colours({{"gray", 3}}), kH264, {"-f", "mpegts"}}), 256, 160, 120, 0x808080, 0.25, 0.5,
       false},
      // Never enlarged; MPEG-2 in a transport stream.
      {"small.ts", join({colours({{"navy", 1}, {"white", 4}}), {"-c:v", "mpeg2video", "-f", "mpegts"}}), 1024, 160,
       120, 0xffffff, 0.9, 1.7, false},
  };
  ProbeClient probe;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string video = dir.file(c.name), out = dir.file(c.name + ".jpg");
    Ffmpeg(join({c.args, {video}}));
    TRValue reply = frameOf(probe, video, out, c.size);
    const TRValue *res = reply.find("res");
    ASSERT_TRUE(res) << errorOf(reply);
    Still still = ReadJpeg(out);
    EXPECT_EQ(still.width, c.width);
    EXPECT_EQ(still.height, c.height);
    EXPECT_EQ(res->find("width")->numberAsDouble(), c.width);
    EXPECT_EQ(res->find("height")->numberAsDouble(), c.height);
    ASSERT_GT(still.width, 0);
    EXPECT_TRUE(near(still.at(still.width / 2, still.height / 2), c.centre))
        << std::hex << still.at(still.width / 2, still.height / 2);
    double t = res->find("time")->numberAsDouble();
    EXPECT_GE(t, c.from);
    EXPECT_LE(t, c.to);
    EXPECT_EQ(res->find("dark") != nullptr, c.dark);
  }
}

// A phone's upright video, stored on its side with a display matrix: the
// still is turned as FFmpeg's own player turns it.
TEST(ProbeFrame, AStillIsTurnedAsTheDisplayMatrixSays) {
  TempDir dir;
  std::string stored = dir.file("stored.mp4"), out = dir.file("t.jpg"), shown = dir.file("shown.jpg");
  Ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=80x120:d=1", "-f", "lavfi", "-i", "color=c=blue:s=80x120:d=1",
          "-filter_complex", "[0][1]hstack", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", stored});
  ProbeClient probe;
  for (const char *angle : {"90", "180", "270"}) {
    SCOPED_TRACE(angle);
    std::string turned = dir.file(std::string("turned") + angle + ".mp4");
    Ffmpeg({"-i", stored, "-c", "copy", "-metadata:s:v:0", std::string("rotate=") + angle, turned});
    Ffmpeg({"-i", turned, "-frames:v", "1", shown});
    fs::remove(out);
    TRValue reply = frameOf(probe, turned, out, 256);
    ASSERT_TRUE(reply.find("res")) << errorOf(reply);
    Still still = ReadJpeg(out), reference = ReadJpeg(shown);
    ASSERT_EQ(still.width, reference.width);
    ASSERT_EQ(still.height, reference.height);
    ASSERT_EQ(still.width, std::string(angle) == "180" ? 160 : 120);
    for (auto [x, y] : {std::pair{10, 10}, {still.width - 10, 10}, {10, still.height - 10}, {still.width - 10, still.height - 10}})
      EXPECT_TRUE(near(still.at(x, y), reference.at(x, y))) << x << "," << y << std::hex << " " << still.at(x, y);
  }
}

TEST(ProbeFrame, WhatHasNoStillGetsAnErrorAndNoFile) {
  TempDir dir;
  std::string song = dir.file("song.mp3"), clip = dir.file("clip.mp4");
  Ffmpeg({"-f", "lavfi", "-i", "sine=duration=1", song});
  Ffmpeg(join({colours({{"green", 1}}), kH264, {clip}}));
  std::string text = dir.write("notes.mp4", std::string(4000, 'x'));
  std::string cut = dir.write("cut.mp4", std::string(400, '\0'));
  std::string kept = dir.write("kept.jpg", "kept");
  ProbeClient probe;
  const struct {
    std::string video, out;
    int size;
    std::string error;
  } cases[] = {
      {song, dir.file("a.jpg"), 256, "No video in the file"},
      {text, dir.file("b.jpg"), 256, "Not a container FFmpeg reads"},
      {cut, dir.file("c.jpg"), 256, "Not a container FFmpeg reads"},
      {clip, dir.file("d.jpg"), 0, "Missing argument: side"},
      {clip, dir.file("e.jpg"), kProbeMaxFrameSide + 1, "Missing argument: side"},
      {clip, kept, 256, "The thumbnail file cannot be made"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.video + " " + std::to_string(c.size));
    EXPECT_EQ(errorOf(frameOf(probe, c.video, c.out, c.size)), c.error);
    if (c.out != kept) {
      EXPECT_FALSE(fs::exists(c.out));
    }
  }
  EXPECT_EQ(fs::file_size(kept), 4u);
  // The same probe still makes stills.
  TRValue reply = frameOf(probe, clip, dir.file("f.jpg"), 64);
  ASSERT_TRUE(reply.find("res")) << errorOf(reply);
  EXPECT_EQ(ReadJpeg(dir.file("f.jpg")).width, 64);
}

TEST(ProbeFrame, NearBlackIsHardlyAnyPixelBrighterThanADarkGrey) {
  const struct {
    unsigned char background, spot;
    int spotPixels;  // of 100
    bool black;
  } cases[] = {{0, 0, 0, true}, {30, 30, 0, true}, {0, 255, 1, true}, {0, 255, 5, false}, {60, 60, 0, false}};
  for (const auto &c : cases) {
    std::vector<unsigned char> rgb(10 * 10 * 3, c.background);
    for (int i = 0; i < c.spotPixels * 3; ++i) rgb[static_cast<size_t>(i)] = c.spot;
    EXPECT_EQ(ProbeNearBlack(rgb.data(), 10, 10, 30), c.black) << int{c.background} << " " << c.spotPixels;
  }
}

}  // namespace
}  // namespace trovia::test
