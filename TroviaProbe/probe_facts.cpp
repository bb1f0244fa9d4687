#include "probe_facts.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
}

#include "core/tr_value.h"
#include "probe_demux.h"

namespace {

// ---- text ----------------------------------------------------------------

// Length of the UTF-8 sequence at `p` (of `n` bytes left), 0 when invalid.
size_t utf8Length(const unsigned char *p, size_t n) {
  unsigned c = p[0];
  size_t len;
  unsigned min;
  if (c < 0x80) return 1;
  if ((c & 0xe0) == 0xc0) { len = 2; min = 0x80; c &= 0x1f; }
  else if ((c & 0xf0) == 0xe0) { len = 3; min = 0x800; c &= 0x0f; }
  else if ((c & 0xf8) == 0xf0) { len = 4; min = 0x10000; c &= 0x07; }
  else return 0;
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return len;
}

double seconds(int64_t ts, AVRational base) { return static_cast<double>(ts) * av_q2d(base); }

bool isPicture(const AVStream *st) { return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

// The largest cover written out.
constexpr int kMaxCover = 32 << 20;

// The type of an attached picture, empty for one the agent cannot scale.
std::string pictureType(const AVStream *st) {
  switch (st->codecpar->codec_id) {
    case AV_CODEC_ID_MJPEG: return "image/jpeg";
    case AV_CODEC_ID_PNG: return "image/png";
    case AV_CODEC_ID_GIF: return "image/gif";
    case AV_CODEC_ID_BMP: return "image/bmp";
    case AV_CODEC_ID_WEBP: return "image/webp";
    default: return "";
  }
}

// Demuxers of single pictures, whose one "video" stream is a still image.
bool stillImageDemuxer(const char *name) {
  size_t n = std::strlen(name);
  return std::strcmp(name, "image2") == 0 || (n > 5 && std::strcmp(name + n - 5, "_pipe") == 0);
}

// Demuxers that take text or other data for a video: a text file is not one.
bool notMediaDemuxer(const char *name) {
  static const char *const names[] = {"tty", "bin", "idf", "adf", "xbin", "ffmetadata", "data"};
  for (const char *n : names)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

const char *tagValue(const AVDictionary *dict, const char *key) {
  const AVDictionaryEntry *e = av_dict_get(dict, key, nullptr, 0);
  return e && e->value && e->value[0] ? e->value : nullptr;
}

// The tags the server shows, under its names, from the container's tags
// and then from the first audio stream's (Ogg and Opus keep theirs there).
void addTags(const AVFormatContext *ctx, TRValue &out) {
  // FFmpeg's name, ours, and the longest text kept: a record of ten
  // thousand files' facts stays small.
  static const struct {
    const char *ffmpeg, *ours;
    size_t max;
  } keys[] = {
      {"title", "title", kProbeMaxText},   {"artist", "artist", kProbeMaxText},
      {"album", "album", kProbeMaxText},   {"album_artist", "albumArtist", kProbeMaxText},
      {"track", "track", 16},              {"date", "date", 32},
      {"year", "date", 32},                {"genre", "genre", 64},
      {"comment", "comment", kProbeMaxText},
  };
  std::vector<const AVDictionary *> dicts = {ctx->metadata};
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      dicts.push_back(ctx->streams[i]->metadata);
      break;
    }
  }
  for (const auto &k : keys) {
    if (out.find(k.ours)) continue;
    for (const AVDictionary *d : dicts) {
      const char *v = tagValue(d, k.ffmpeg);
      std::string text = v ? ProbeCleanText(v, k.max) : "";
      if (!text.empty()) {
        out.set(k.ours, text);
        break;
      }
    }
  }
}

std::string language(const AVStream *st) {
  const char *v = tagValue(st->metadata, "language");
  std::string lang = v ? ProbeCleanText(v, 16) : "";
  return lang == "und" ? "" : lang;
}

// The duration counted from the packets: for each stream the end of its
// last packet less the start of its first, the longest of them. Stops
// (false) past the budget's bytes or processor time.
bool durationFromPackets(ProbeDemuxer &d, const ProbeBudget &budget, double &out) {
  AVFormatContext *ctx = d.ctx;
  std::vector<int64_t> first(ctx->nb_streams, AV_NOPTS_VALUE), last(ctx->nb_streams, AV_NOPTS_VALUE);
  AVPacket *pkt = av_packet_alloc();
  if (!pkt) return false;
  double started = ProbeCpuMillis();
  bool whole = true;
  int n = 0;
  for (;;) {
    int rc = av_read_frame(ctx, pkt);
    if (rc < 0) break;
    unsigned i = static_cast<unsigned>(pkt->stream_index);
    int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
    if (i < ctx->nb_streams && ts != AV_NOPTS_VALUE && !isPicture(ctx->streams[i])) {
      int64_t end = ts + std::max<int64_t>(pkt->duration, 0);
      if (first[i] == AV_NOPTS_VALUE || ts < first[i]) first[i] = ts;
      if (last[i] == AV_NOPTS_VALUE || end > last[i]) last[i] = end;
    }
    av_packet_unref(pkt);
    if ((++n & 255) == 0 && (d.source.read > budget.scanBytes || ProbeCpuMillis() - started > budget.scanCpuMillis)) {
      whole = false;
      break;
    }
  }
  av_packet_free(&pkt);
  double best = -1;
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (first[i] == AV_NOPTS_VALUE) continue;
    best = std::max(best, seconds(last[i] - first[i], ctx->streams[i]->time_base));
  }
  if (!whole || best < 0) return false;
  out = best;
  return true;
}

TRValue trackOf(const AVStream *st) {
  TRValue t = TRValue::object();
  t.set("codec", avcodec_get_name(st->codecpar->codec_id));
  std::string lang = language(st);
  if (!lang.empty()) t.set("language", lang);
  const char *title = tagValue(st->metadata, "title");
  if (title && !ProbeCleanText(title, 100).empty()) t.set("title", ProbeCleanText(title, 100));
  if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
    if (st->codecpar->ch_layout.nb_channels > 0) t.set("channels", st->codecpar->ch_layout.nb_channels);
    if (st->codecpar->sample_rate > 0) t.set("rate", st->codecpar->sample_rate);
  }
  if (st->disposition & AV_DISPOSITION_DEFAULT) t.set("default", true);
  return t;
}

}  // namespace

std::string ProbeCleanText(const std::string &s, size_t max) {
  std::string out;
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size();
  size_t chars = 0;
  for (size_t i = 0; i < n && chars < max;) {
    size_t len = utf8Length(p + i, n - i);
    if (len == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that is not UTF-8
      ++i;
    } else {
      unsigned c = p[i];
      bool control = len == 1 && (c < 0x20 || c == 0x7f);
      // C1 controls (U+0080 to U+009F) too.
      bool c1 = len == 2 && c == 0xc2 && p[i + 1] < 0xa0;
      if (control || c1) {
        // Line breaks and tabs between words become one space.
        if (c == '\t' || c == '\n' || c == '\r') out += ' ';
      } else {
        out.append(s, i, len);
      }
      i += len;
    }
    ++chars;
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

TRValue ProbeFacts(int fd, const ProbeBudget &budget, std::string &err) {
  ProbeDemuxer d;
  if (!d.open(fd, budget, err)) return TRValue();
  AVFormatContext *ctx = d.ctx;
  const char *container = ctx->iformat->name;
  TRValue out = TRValue::object();
  out.set("container", container);

  const AVStream *video = nullptr;
  const AVStream *cover = nullptr;
  bool audio = false;
  TRValue codecs = TRValue::array(), videos = TRValue::array(), audios = TRValue::array(),
          subtitles = TRValue::array();
  // A file may claim thousands of streams: the first few of each kind are
  // listed.
  auto room = [](const TRValue &list) { return list.items().size() < kProbeMaxTracks; };
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    const AVStream *st = ctx->streams[i];
    const AVCodecParameters *par = st->codecpar;
    if (par->codec_type == AVMEDIA_TYPE_VIDEO && isPicture(st)) {
      if (!cover) cover = st;
      continue;
    }
    if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      if (!video) video = st;
      if (room(videos)) videos.append(trackOf(st));
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
      audio = true;
      if (room(audios)) audios.append(trackOf(st));
    } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
      if (room(subtitles)) subtitles.append(trackOf(st));
    } else {
      continue;
    }
    TRValue codec(avcodec_get_name(par->codec_id));
    bool known = false;
    for (const TRValue &c : codecs.items()) known = known || c == codec;
    if (!known && room(codecs)) codecs.append(std::move(codec));
  }

  std::string kind = "file";
  if (notMediaDemuxer(container)) kind = "file";
  else if (video && stillImageDemuxer(container)) kind = "image";
  else if (video) kind = "video";
  else if (audio) kind = "audio";
  out.set("kind", kind);
  out.set("codecs", codecs);
  out.set("video", videos);
  out.set("audio", audios);
  out.set("subtitles", subtitles);
  if (cover) {
    std::string type = pictureType(cover);
    if (!type.empty()) out.set("cover", type);
  }

  if (video && kind != "file") {
    int w = video->codecpar->width, h = video->codecpar->height;
    int rotation = ProbeRotationOf(video);
    if (rotation == 90 || rotation == 270) std::swap(w, h);
    if (w > 0 && h > 0) {
      out.set("width", w);
      out.set("height", h);
    }
    if (rotation) out.set("rotation", rotation);
    // The average rate, or the stream's nominal one where the two are
    // close (an average over the first fragments only of a fragmented
    // file says 24.4 for 25).
    double average = video->avg_frame_rate.den > 0 ? av_q2d(video->avg_frame_rate) : 0;
    double nominal = video->r_frame_rate.den > 0 ? av_q2d(video->r_frame_rate) : 0;
    double fps = average > 0 ? average : nominal;
    if (average > 0 && nominal > 0 && std::fabs(nominal - average) < 0.05 * average) fps = nominal;
    if (fps > 0 && fps < 1000) out.set("fps", std::round(fps * 1000) / 1000);
  }
  addTags(ctx, out);

  if (kind == "video" || kind == "audio") {
    // A duration the container states (or FFmpeg reads from the stream's
    // first and last time stamps) is taken as it is; one guessed from the
    // bit rate (a VBR MP3 without a frame count, raw AAC, a fragmented MP4
    // without an index) is counted from the packets instead, within the
    // budget, and stays a guess past it.
    bool stated = ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0 &&
                  ctx->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    double duration = stated ? static_cast<double>(ctx->duration) / AV_TIME_BASE : -1;
    const char *from = stated ? "container" : nullptr;
    if (!stated && durationFromPackets(d, budget, duration)) from = "packets";
    if (!from && ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0) {
      duration = static_cast<double>(ctx->duration) / AV_TIME_BASE;
      from = "bitrate";
    }
    if (from && std::isfinite(duration) && duration >= 0 && duration < 1e7) {
      out.set("duration", std::round(duration * 1e6) / 1e6);
      out.set("durationFrom", from);
    }
  }
  return out;
}

bool ProbeCover(int fd, int out, const ProbeBudget &budget, std::string &mime, std::string &err) {
  ProbeDemuxer d;
  if (!d.open(fd, budget, err)) return false;
  for (unsigned i = 0; i < d.ctx->nb_streams; ++i) {
    const AVStream *st = d.ctx->streams[i];
    if (!isPicture(st) || st->attached_pic.size <= 0) continue;
    mime = pictureType(st);
    if (mime.empty()) {
      err = "The cover is of a type the server does not scale";
      return false;
    }
    if (st->attached_pic.size > kMaxCover) {
      err = "The cover is too large";
      return false;
    }
    const uint8_t *p = st->attached_pic.data;
    size_t left = static_cast<size_t>(st->attached_pic.size);
    while (left > 0) {
      ssize_t n = write(out, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = "The cover cannot be written";
        return false;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return true;
  }
  err = "No cover art";
  return false;
}
