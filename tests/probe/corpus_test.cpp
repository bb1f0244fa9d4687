// A corpus of one short file per container and codec, made by Debian's
// ffmpeg encoders, read by TroviaProbe and compared with ffprobe's reading
// of the same file: kind, duration (within 1 %), dimensions with the
// display rotation applied, and tags. Where ffprobe itself only guesses a
// duration from the bit rate (a VBR MP3 without a frame count, raw AAC),
// the packets ffprobe lists are the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "probe/probe_support.h"
#include "probe_facts.h"
#include "support/temp_dir.h"

namespace trovia::test {
namespace {

// One row drives both halves of the test: SetUpTestSuite encodes `name` from `args`, and the test
// then checks the file against `kind` and `tags`. The extension of `name` chooses ffmpeg's
// container unless `args` has its own -f. An empty `tags` means no tag is compared for that row.
struct Case {
  std::string name;
  std::string kind;
  std::vector<std::string> args;  // ffmpeg arguments before the output file
  std::vector<std::string> tags;  // the tags the case sets (server names)
};

// Output options, so they go after the inputs and before the file name. Each name in kAllTags
// needs a value here, because the test fails when ffprobe finds no text for a tag the row lists.
// The spelling is ffmpeg's: album_artist here is albumArtist in kAllTags, and ffprobeKey maps
// between them.
const std::vector<std::string> kTagArgs = {
    "-metadata", "title=Night Drive", "-metadata", "artist=The Testers", "-metadata", "album=Corpus",
    "-metadata", "album_artist=Various", "-metadata", "track=3", "-metadata", "date=2024",
    "-metadata", "genre=Ambient", "-metadata", "comment=Made by the corpus test"};
const std::vector<std::string> kAllTags = {"title", "artist", "album", "albumArtist", "track", "date", "genre", "comment"};

// Keeps the order of the parts, which matters: ffmpeg applies options to the file that follows
// them, so inputs must come first and codec and metadata options after.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The rate and size are relied on below: every video row is expected to report 25 frames a second,
// and the unequal sides make a swapped width and height visible.
const std::vector<std::string> kVideo = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=1"};
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
// Noise, then silence: a VBR encoder's bit rate falls far below the first
// frame's, so a duration from that bit rate is far off.
const std::vector<std::string> kVaried = {"-f", "lavfi", "-i", "anoisesrc=duration=1,apad=pad_dur=3"};
// testsrc delivers RGB, so the pixel format is set to have libx264 store ordinary 4:2:0 video.
const std::vector<std::string> kH264 = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};

// Built anew on each call. The suite's setup and the test both call it, so a row added here is
// encoded and checked without further changes. A row's tag list must match what its own arguments
// set, such as only "title" for the WebM clip.
std::vector<Case> corpus() {
  return {
      {"h264_aac.mp4", "video", join({kVideo, kTone, kH264, {"-c:a", "aac"}, kTagArgs}), kAllTags},
      {"fragmented.mp4", "video", join({kVideo, kTone, kH264, {"-c:a", "aac", "-movflags", "frag_keyframe+empty_moov+default_base_moof"}}), {}},
      {"hevc.mkv", "video", join({kVideo, kTone, {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=none", "-c:a", "aac"}, kTagArgs}), kAllTags},
      {"vp9_opus.webm", "video", join({kVideo, kTone, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"}, {"-metadata", "title=Web Clip"}}), {"title"}},
      {"mpeg2.ts", "video", join({kVideo, kTone, {"-c:v", "mpeg2video", "-c:a", "mp2", "-f", "mpegts"}}), {}},
      {"avchd.m2ts", "video", join({kVideo, kTone, kH264, {"-c:a", "ac3", "-f", "mpegts", "-mpegts_m2ts_mode", "1"}}), {}},
      {"mpeg1.mpg", "video", join({kVideo, kTone, {"-c:v", "mpeg1video", "-c:a", "mp2", "-f", "mpeg"}}), {}},
      {"dvd.vob", "video", join({kVideo, kTone, {"-c:v", "mpeg2video", "-c:a", "ac3", "-f", "vob"}}), {}},
      {"flash.flv", "video", join({kVideo, kTone, {"-c:v", "flv1", "-c:a", "libmp3lame", "-ar", "44100"}}), {}},
      {"windows.wmv", "video", join({kVideo, kTone, {"-c:v", "wmv2", "-c:a", "wmav2"}, {"-metadata", "title=Windows Clip", "-metadata", "artist=The Testers"}}), {"title", "artist"}},
      {"mpeg4.avi", "video", join({kVideo, kTone, {"-c:v", "mpeg4", "-c:a", "libmp3lame"}, {"-metadata", "title=AVI Clip"}}), {"title"}},
      {"theora.ogv", "video", join({kVideo, kTone, {"-c:v", "libtheora", "-c:a", "libvorbis"}, {"-metadata", "title=Theora Clip"}}), {"title"}},
      {"vorbis.ogg", "audio", join({kTone, {"-c:a", "libvorbis"}, kTagArgs}), kAllTags},
      {"speech.opus", "audio", join({kTone, {"-c:a", "libopus"}, kTagArgs}), kAllTags},
      {"lossless.flac", "audio", join({kTone, {"-c:a", "flac"}, kTagArgs}), kAllTags},
      {"cbr.mp3", "audio", join({kTone, {"-c:a", "libmp3lame", "-b:a", "128k"}, kTagArgs}), kAllTags},
      {"vbr_no_xing.mp3", "audio", join({kVaried, {"-c:a", "libmp3lame", "-q:a", "2", "-write_xing", "0"}}), {}},
      {"raw.aac", "audio", join({kVaried, {"-c:a", "aac", "-f", "adts"}}), {}},
      {"info.wav", "audio", join({kTone, {"-c:a", "pcm_s16le"}, {"-metadata", "title=Wave Title", "-metadata", "artist=Wave Artist", "-metadata", "genre=Field", "-metadata", "comment=Info chunk"}}), {"title", "artist", "genre", "comment"}},
      {"pcm.aiff", "audio", join({kTone, {"-c:a", "pcm_s16be"}, {"-metadata", "title=AIFF Title"}}), {"title"}},
      {"alaw.aifc", "audio", join({kTone, {"-c:a", "pcm_alaw", "-f", "aiff"}}), {}},
      {"sun.au", "audio", join({kTone, {"-c:a", "pcm_s16be"}}), {}},
      {"windows.wma", "audio", join({kTone, {"-c:a", "wmav2"}, {"-metadata", "title=WMA Title", "-metadata", "artist=WMA Artist", "-metadata", "album=WMA Album"}}), {"title", "artist", "album"}},
      {"dolby.ac3", "audio", join({kTone, {"-c:a", "ac3"}}), {}},
      {"tagged.mka", "audio", join({kTone, {"-c:a", "libvorbis"}, kTagArgs}), kAllTags},
  };
}

// The tag of ffprobe's `tags` objects (the container's, then the first
// audio stream's), by name whatever its case.
std::string ffprobeTag(const TRValue &json, const std::string &key) {
  // Entries may be null, since a container or stream without tags has no "tags" member; the loop
  // below skips those. The container comes first, so its value wins when both have the tag. Ogg
  // files need the second place, because ffprobe lists their comments under the stream.
  std::vector<const TRValue *> places;
  if (const TRValue *f = json.find("format")) places.push_back(f->find("tags"));
  if (const TRValue *streams = json.find("streams")) {
    for (const TRValue &s : streams->items()) {
      const TRValue *type = s.find("codec_type");
      if (type && type->string() == "audio") {
        // Stopping at the first audio stream keeps the tags of later tracks from standing in for a
        // missing one.
        places.push_back(s.find("tags"));
        break;
      }
    }
  }
  for (const TRValue *tags : places) {
    if (!tags || !tags->isObject()) continue;
    for (const auto &[k, v] : tags->members()) {
      std::string lower;
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which the bytes of non-ASCII names can be. Only the file's name is lowered, so `key` must
      // already be lower case: "TITLE" matches "title".
      for (char c : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // An empty value does not count as found, so the search goes on to the next name or place.
      if (lower == key && v.isString() && !v.string().empty()) return v.string();
    }
  }
  // Empty stands for "not found"; the caller asserts that the result is not empty before
  // comparing.
  return "";
}

// The result must be in lower case, as ffprobeTag compares it with lowered names. A server name
// with capitals that is added to a row needs its own line here.
std::string ffprobeKey(const std::string &ours) {
  if (ours == "albumArtist") return "album_artist";
  return ours;
}

// The files are encoded once and shared by all tests of the suite. Tests add files of their own to
// the same directory, so their names must not clash with those of corpus().
class ProbeCorpus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    for (const Case &c : corpus()) {
      std::vector<std::string> args = c.args;
      // The output name goes last, after the options that apply to it.
      args.push_back(dir_->file(c.name));
      Ffmpeg(args);
    }
    // A display matrix that turns the picture a quarter: stream-copied
    // with the rotation, as phones record upright video.
    Ffmpeg({"-i", dir_->file("h264_aac.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90", dir_->file("rotated.mp4")});
  }
  // Destroys the directory object when the suite ends, instead of leaving it to the destruction of
  // statics at program exit.
  static void TearDownTestSuite() { dir_.reset(); }
  static std::unique_ptr<TempDir> dir_;
};
std::unique_ptr<TempDir> ProbeCorpus::dir_;

TEST_F(ProbeCorpus, EveryKindReadsAsFfprobeReadsIt) {
  // One client serves all the files, so anything a file leaves behind in the probe would show in
  // the answers for the next ones.
  ProbeClient probe;
  std::vector<Case> cases = corpus();
  // Not a row of corpus(), because it is copied from h264_aac.mp4 after that file has been made.
  // The arguments stay empty as nothing is encoded from them, and the copy is expected to keep all
  // the tags of its source.
  cases.push_back({"rotated.mp4", "video", {}, kAllTags});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir_->file(c.name);
    TRValue reply = probe.probe(file);
    const TRValue *res = reply.find("res");
    // An ASSERT ends the whole test, so the files after a failing one go unchecked. It is needed
    // wherever the lines below dereference what was found.
    ASSERT_TRUE(res) << "no facts";
    FfprobeResult ff = Ffprobe(file);
    EXPECT_EQ(res->find("kind")->string(), c.kind);

    // Duration: the container's as ffprobe reads it, or the packets' where
    // ffprobe only guesses.
    bool guessed = ff.warnings.find("Estimating duration from bitrate") != std::string::npos;
    // ffprobe writes the duration as a string such as "1.000000", hence atof. The packets are read
    // only when ffprobe warned that it guessed.
    double expected = guessed ? FfprobePacketDuration(file) : std::atof(ff.json.find("format")->find("duration")->string().c_str());
    const TRValue *duration = res->find("duration");
    ASSERT_TRUE(duration && duration->isNumber()) << "no duration";
    // The tolerance grows with the length: about 0.01 s for a one-second file, about 0.04 s for
    // the four seconds of kVaried.
    EXPECT_NEAR(duration->numberAsDouble(), expected, expected * 0.01) << (guessed ? "from packets" : "from the container");

    // Dimensions of the first video stream that is not a cover, turned.
    if (c.kind == "video") {
      // No video row attaches a picture, so the first stream of type video is the moving one.
      const TRValue *video = nullptr;
      for (const TRValue &s : ff.json.find("streams")->items()) {
        if (s.find("codec_type")->string() == "video") {
          video = &s;
          break;
        }
      }
      ASSERT_TRUE(video);
      // These are the stored sizes, before any rotation; the swap below turns them into the
      // displayed ones.
      long w = video->find("width")->numberAsDouble(), h = video->find("height")->numberAsDouble();
      int rotation = 0;
      if (const TRValue *side = video->find("side_data_list")) {
        // Side data of other kinds has no "rotation" and is passed over. Without any, the rotation
        // stays 0 and the sizes are compared as stored.
        for (const TRValue &sd : side->items())
          if (const TRValue *r = sd.find("rotation")) rotation = static_cast<int>(r->numberAsDouble());
      }
      // The angle may come with either sign, so its absolute value is tested. A quarter turn makes
      // 160 x 120 into 120 x 160, while a half turn leaves the sides alone.
      if (std::abs(rotation) == 90 || std::abs(rotation) == 270) std::swap(w, h);
      ASSERT_TRUE(res->find("width") && res->find("height"));
      EXPECT_EQ(res->find("width")->numberAsDouble(), w);
      EXPECT_EQ(res->find("height")->numberAsDouble(), h);
      EXPECT_NEAR(res->find("fps")->numberAsDouble(), 25, 0.01);
      if (c.name == "rotated.mp4") {
        // Checks the reference itself: had ffmpeg dropped the display matrix, both sides would
        // agree on 160 x 120 and the case would pass without testing a rotation.
        EXPECT_EQ(w, 120);
        EXPECT_TRUE(res->find("rotation"));
      }
    }

    // The tags the case set, as ffprobe reads them.
    for (const std::string &key : c.tags) {
      std::string theirs = ffprobeTag(ff.json, ffprobeKey(key));
      // Shows that the encoder really stored the tag, so that a failure below is a matter of the
      // probe's reading and not of the file.
      ASSERT_FALSE(theirs.empty()) << key << " is not in the file";
      // Looked up by the server's name, while the line above used ffprobe's: albumArtist here,
      // album_artist there.
      const TRValue *ours = res->find(key);
      ASSERT_TRUE(ours) << key << " missing";
      EXPECT_EQ(ours->string(), theirs) << key;
    }
    EXPECT_FALSE(res->find("codecs")->items().empty());
  }
}

TEST_F(ProbeCorpus, TracksCarryTheirLanguages) {
  std::string file = dir_->file("tracks.mkv"), srt = dir_->file("words.srt");
  {
    // The stream is a temporary that is destroyed at the end of the statement, which flushes and
    // closes the file before ffmpeg opens it.
    std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:00,900\nHallo\n";
  }
  // The order of the -map options sets the order of the output tracks, and s:a:0 and s:a:1 count
  // output tracks: the AAC sound of the clip becomes "eng", the Vorbis file "fra". The later -c:s
  // replaces -c copy for the subtitles alone.
  Ffmpeg({"-i", dir_->file("h264_aac.mp4"), "-i", dir_->file("vorbis.ogg"), "-i", srt, "-map", "0:v", "-map", "0:a",
          "-map", "1:a", "-map", "2:s", "-c", "copy", "-c:s", "srt", "-metadata:s:a:0", "language=eng",
          "-metadata:s:a:1", "language=fra", "-metadata:s:s:0", "language=ger", file});
  ProbeClient probe;
  TRValue reply = probe.probe(file);
  const TRValue *res = reply.find("res");
  ASSERT_TRUE(res);
  const auto &audio = res->find("audio")->items();
  // Must stop the test on a wrong count, as the lines below index the list.
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0].find("language")->string(), "eng");
  EXPECT_EQ(audio[0].find("codec")->string(), "aac");
  EXPECT_EQ(audio[1].find("language")->string(), "fra");
  EXPECT_EQ(audio[1].find("codec")->string(), "vorbis");
  const auto &subtitles = res->find("subtitles")->items();
  ASSERT_EQ(subtitles.size(), 1u);
  EXPECT_EQ(subtitles[0].find("language")->string(), "ger");
  // ffmpeg's encoder is called "srt", but the codec it writes is named "subrip".
  EXPECT_EQ(subtitles[0].find("codec")->string(), "subrip");

  // Forty tracks: the first sixteen are listed, each codec named once.
  std::string many = dir_->file("many.mka");
  std::vector<std::string> args = {"-i", dir_->file("vorbis.ogg")};
  // Maps the same audio stream forty times, giving forty tracks of one codec without encoding
  // anything.
  for (int i = 0; i < 40; ++i) args.insert(args.end(), {"-map", "0:a"});
  args.insert(args.end(), {"-c", "copy", many});
  Ffmpeg(args);
  TRValue manyReply = probe.probe(many);
  ASSERT_TRUE(manyReply.find("res"));
  EXPECT_EQ(manyReply.find("res")->find("audio")->items().size(), kProbeMaxTracks);
  EXPECT_EQ(manyReply.find("res")->find("codecs")->items().size(), 1u);
}

// Takes three bytes at a time as a 24-bit number and writes it as four groups of six bits; "="
// replaces the groups for which no input byte was left. For the single byte "M" (0x4d), n is
// 0x4d0000, the groups are 19 and 16, and the result is "TQ==".
std::string base64(const std::string &in) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Without the cast a byte from 0x80 up, such as the 0xff that starts a JPEG, would be negative
    // where char is signed and would set the higher bits of n.
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < in.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[n & 63] : '=';
  }
  return out;
}

// A FLAC picture block (as Vorbis comments carry it in Ogg Opus files).
std::string pictureBlock(const std::string &jpeg) {
  // Big-endian, as the picture block requires, whatever the byte order of the machine.
  auto u32 = [](uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  };
  const std::string mime = "image/jpeg";
  // In order: picture type 3 (front cover), the MIME type after its length, an empty description,
  // width, height, colour depth, no palette, and the image after its length. The 64 x 64 must
  // agree with the picture the cover test makes.
  return u32(3) + u32(mime.size()) + mime + u32(0) + u32(64) + u32(64) + u32(24) + u32(0) + u32(jpeg.size()) + jpeg;
}

TEST_F(ProbeCorpus, EmbeddedCoversAreReportedAndWrittenOut) {
  std::string pic = dir_->file("red.jpg");
  Ffmpeg({"-f", "lavfi", "-i", "color=c=#e02020:size=64x64", "-frames:v", "1", pic});
  std::ifstream in(pic, std::ios::binary);
  // The extra parentheses keep this from being parsed as the declaration of a function.
  std::string jpeg((std::istreambuf_iterator<char>(in)), {});
  const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=duration=1"};
  // The three ways music keeps a cover: an attached picture stream (ID3
  // APIC), a picture block in a Vorbis comment (Opus), an attachment
  // (Matroska).
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"cover.mp3", join({tone, {"-i", pic, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy",
                                  "-disposition:v", "attached_pic"}})},
      {"cover.opus", join({tone, {"-c:a", "libopus", "-metadata", "METADATA_BLOCK_PICTURE=" + base64(pictureBlock(jpeg))}})},
      {"cover.mka", join({tone, {"-c:a", "libvorbis", "-attach", pic, "-metadata:s:t", "mimetype=image/jpeg",
                                  "-metadata:s:t", "filename=cover.jpg"}})},
  };
  ProbeClient probe;
  for (const auto &[name, args] : cases) {
    SCOPED_TRACE(name);
    // Each case has its own output name, so the refusal of a second request further down is caused
    // by that case's own first one.
    std::string song = dir_->file(name), out = dir_->file(name + ".cover");
    std::vector<std::string> make = args;
    make.push_back(song);
    Ffmpeg(make);
    TRValue facts = probe.probe(song);
    ASSERT_TRUE(facts.find("res"));
    EXPECT_EQ(facts.find("res")->find("kind")->string(), "audio");
    ASSERT_TRUE(facts.find("res")->find("cover"));
    EXPECT_EQ(facts.find("res")->find("cover")->string(), "image/jpeg");
    TRValue extra = TRValue::object();
    extra.set("out", out);
    TRValue cover = probe.request(ProbeRequestLine("cover", song, extra));
    ASSERT_TRUE(cover.find("res")) << (cover.find("err") ? cover.find("err")->string() : "");
    EXPECT_EQ(cover.find("res")->find("mime")->string(), "image/jpeg");
    // The very picture that was stored.
    std::ifstream written(out, std::ios::binary);
    // Equal bytes mean that the picture was neither encoded again nor cut. The MP3 case relies on
    // "-c:v copy" for this, which stores the JPEG as it is.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(written)), {}), jpeg);
    // A second request for the same file is refused: the file exists.
    EXPECT_TRUE(probe.request(ProbeRequestLine("cover", song, extra)).find("err"));
  }
  // Music without a cover writes nothing.
  std::string none = dir_->file("none.out");
  TRValue extra = TRValue::object();
  extra.set("out", none);
  TRValue without = probe.request(ProbeRequestLine("cover", dir_->file("lossless.flac"), extra));
  // lossless.flac carries all the text tags but no picture, so the error is about the cover and
  // not about a file that cannot be read.
  ASSERT_TRUE(without.find("err"));
  EXPECT_EQ(without.find("err")->string(), "No cover art");
  EXPECT_FALSE(std::filesystem::exists(none));
}

}  // namespace
}  // namespace trovia::test
