#include "probe_frame.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "probe_demux.h"

namespace {

// The quality the agent's thumbnails are written at (0 to 100).
constexpr int kJpegQuality = 65;
// Where the stills are tried, in parts of the duration; where a file
// states none, seconds from its start.
constexpr double kTriedParts[] = {0.10, 0.25, 0.40, 0.55, 0.70};
constexpr double kTriedSeconds[] = {0, 1, 3, 6, 10};
// How far past the target a key frame may lie to be taken, in parts of
// the duration.
constexpr double kKeyFrameSlack = 0.08;
// Frames decoded on the way from a key frame to the time asked for, at
// most, before the latest is taken.
constexpr int kMaxFramesToTarget = 600;
// The largest frame decoded, in pixels (a header may claim any size).
constexpr double kMaxFramePixels = 16384.0 * 16384.0;

struct FrameDeleter {
  void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct CodecDeleter {
  void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};

struct PacketDeleter {
  void operator()(AVPacket *p) const { av_packet_free(&p); }
};

struct ScaleDeleter {
  void operator()(SwsContext *s) const { sws_freeContext(s); }
};

// A picture of 8-bit RGB.
struct Rgb {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // rows of width * 3 bytes
};

// The coefficients FFmpeg's scaler uses for the frame's colour space; a
// frame that states none is taken as BT.709 when it is of HD size and
// BT.601 otherwise, as players do.
int colourSpaceOf(const AVFrame *f) {
  switch (f->colorspace) {
    case AVCOL_SPC_BT709: return SWS_CS_ITU709;
    case AVCOL_SPC_FCC: return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M: return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return SWS_CS_BT2020;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return SWS_CS_ITU601;
    default: return f->height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  }
}

// The frame scaled into `w` x `h` RGB.
bool scaleFrame(const AVFrame *f, int w, int h, Rgb &out) {
  std::unique_ptr<SwsContext, ScaleDeleter> sws(
      sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), w, h, AV_PIX_FMT_RGB24,
                     SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  if (!sws) return false;
  const AVPixFmtDescriptor *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
  if (desc && !(desc->flags & AV_PIX_FMT_FLAG_RGB)) {
    int *inv, srcRange, *table, dstRange, brightness, contrast, saturation;
    if (sws_getColorspaceDetails(sws.get(), &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                 &saturation) >= 0) {
      bool full = f->color_range == AVCOL_RANGE_JPEG || srcRange;
      sws_setColorspaceDetails(sws.get(), sws_getCoefficients(colourSpaceOf(f)), full ? 1 : 0, table, 1,
                               brightness, contrast, saturation);
    }
  }
  out.width = w;
  out.height = h;
  out.pixels.assign(static_cast<size_t>(w) * h * 3, 0);
  uint8_t *dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {w * 3, 0, 0, 0};
  return sws_scale(sws.get(), f->data, f->linesize, 0, f->height, dst, dstStride) == h;
}

// `in` turned `degrees` clockwise (90, 180 or 270).
Rgb turned(const Rgb &in, int degrees) {
  Rgb out;
  bool quarter = degrees == 90 || degrees == 270;
  out.width = quarter ? in.height : in.width;
  out.height = quarter ? in.width : in.height;
  out.pixels.resize(in.pixels.size());
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      int nx, ny;
      if (degrees == 90) { nx = in.height - 1 - y; ny = x; }
      else if (degrees == 180) { nx = in.width - 1 - x; ny = in.height - 1 - y; }
      else { nx = y; ny = in.width - 1 - x; }
      const unsigned char *s = &in.pixels[(static_cast<size_t>(y) * in.width + x) * 3];
      unsigned char *d = &out.pixels[(static_cast<size_t>(ny) * out.width + nx) * 3];
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return out;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpegFailed(j_common_ptr info) { longjmp(reinterpret_cast<JpegError *>(info->err)->jump, 1); }

// Writes `picture` as a JPEG to `fd`.
bool writeJpeg(const Rgb &picture, int fd) {
  jpeg_compress_struct info {};
  JpegError error {};
  info.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpegFailed;
  unsigned char *data = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    free(data);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &data, &size);
  info.image_width = static_cast<JDIMENSION>(picture.width);
  info.image_height = static_cast<JDIMENSION>(picture.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kJpegQuality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char *>(&picture.pixels[static_cast<size_t>(info.next_scanline) * picture.width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  const unsigned char *p = data;
  unsigned long left = size;
  bool ok = size > 0;
  while (ok && left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else {
      p += n;
      left -= static_cast<unsigned long>(n);
    }
  }
  free(data);
  return ok;
}

// Decodes the video stream of a demuxer a frame at a time.
class Decoder {
 public:
  bool open(ProbeDemuxer &d, int stream, std::string &err) {
    d_ = &d;
    stream_ = stream;
    const AVCodecParameters *par = d.ctx->streams[stream]->codecpar;
    const AVCodec *codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
      err = "No decoder for the video's codec";
      return false;
    }
    ctx_.reset(avcodec_alloc_context3(codec));
    packet_.reset(av_packet_alloc());
    if (!ctx_ || !packet_ || avcodec_parameters_to_context(ctx_.get(), par) < 0) {
      err = "Out of memory";
      return false;
    }
    // Two threads: a still decoded from a key frame seconds before its
    // time comes in about half the time on a machine of two processors or
    // more; the copy's processor time, all threads together, stays the
    // budget.
    ctx_->thread_count = 2;
    ctx_->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    ctx_->pkt_timebase = d.ctx->streams[stream]->time_base;
    if (avcodec_open2(ctx_.get(), codec, nullptr) < 0) {
      err = "The video's decoder cannot start";
      return false;
    }
    return true;
  }

  // Frames no other frame refers to are skipped (or decoded again).
  void skipUnreferenced(bool skip) { ctx_->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT; }

  // After a seek: nothing of before is given.
  void flush() {
    avcodec_flush_buffers(ctx_.get());
    ended_ = false;
    drained_ = false;
  }

  // The next frame, or null at the end of the stream or on an error.
  FramePtr next() {
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    for (;;) {
      int rc = avcodec_receive_frame(ctx_.get(), frame.get());
      if (rc == 0) {
        if (static_cast<double>(frame->width) * frame->height > kMaxFramePixels || frame->width <= 0 ||
            frame->height <= 0)
          return nullptr;
        return frame;
      }
      if (rc != AVERROR(EAGAIN) || drained_) return nullptr;
      if (ended_) {
        avcodec_send_packet(ctx_.get(), nullptr);
        drained_ = true;
        continue;
      }
      for (;;) {
        rc = av_read_frame(d_->ctx, packet_.get());
        if (rc < 0) {
          ended_ = true;
          break;
        }
        bool ours = packet_->stream_index == stream_;
        if (ours) {
          int sent = avcodec_send_packet(ctx_.get(), packet_.get());
          av_packet_unref(packet_.get());
          // A damaged packet is skipped, as players do.
          if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) return nullptr;
          break;
        }
        av_packet_unref(packet_.get());
      }
    }
  }

 private:
  ProbeDemuxer *d_ = nullptr;
  int stream_ = -1;
  std::unique_ptr<AVCodecContext, CodecDeleter> ctx_;
  std::unique_ptr<AVPacket, PacketDeleter> packet_;
  bool ended_ = false;
  bool drained_ = false;
};

// The share of the picture's pixels brighter than a dark grey.
double brightShare(const unsigned char *rgb, int width, int height, int stride) {
  size_t bright = 0;
  for (int y = 0; y < height; ++y) {
    const unsigned char *row = rgb + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const unsigned char *p = row + x * 3;
      // Luma by BT.601 weights, in integers.
      unsigned luma = (299u * p[0] + 587u * p[1] + 114u * p[2]) / 1000u;
      bright += luma > 40;
    }
  }
  return width > 0 && height > 0 ? static_cast<double>(bright) / (static_cast<double>(width) * height) : 0;
}

// The side of the thumbnail: the picture's display shape (its sample
// aspect ratio applied) fitted into side x side, never enlarged.
void fitted(const AVFrame *f, AVRational sar, int side, int &w, int &h) {
  double dw = f->width, dh = f->height;
  if (sar.num > 0 && sar.den > 0) {
    double r = av_q2d(sar);
    if (r > 0.1 && r < 10) dw *= r;
  }
  double scale = std::min(1.0, side / std::max(dw, dh));
  w = std::max(1, static_cast<int>(std::lround(dw * scale)));
  h = std::max(1, static_cast<int>(std::lround(dh * scale)));
}

}  // namespace

bool ProbeNearBlack(const unsigned char *rgb, int width, int height, int stride) {
  return brightShare(rgb, width, height, stride) < 0.02;
}

bool ProbeFrame(int fd, int out, int side, const ProbeBudget &budget, ProbeFrameFacts &facts, std::string &err) {
  if (side <= 0 || side > kProbeMaxFrameSide) {
    err = "The thumbnail size is out of range";
    return false;
  }
  ProbeDemuxer d;
  if (!d.open(fd, budget, err)) return false;
  int stream = -1;
  for (unsigned i = 0; i < d.ctx->nb_streams; ++i) {
    const AVStream *st = d.ctx->streams[i];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
      stream = static_cast<int>(i);
      break;
    }
  }
  if (stream < 0) {
    err = "No video in the file";
    return false;
  }
  // Every packet of the other streams is dropped by the demuxer.
  for (unsigned i = 0; i < d.ctx->nb_streams; ++i)
    if (static_cast<int>(i) != stream) d.ctx->streams[i]->discard = AVDISCARD_ALL;
  Decoder decoder;
  if (!decoder.open(d, stream, err)) return false;
  AVStream *st = d.ctx->streams[stream];
  AVRational tb = st->time_base;

  double start = d.ctx->start_time != AV_NOPTS_VALUE ? static_cast<double>(d.ctx->start_time) / AV_TIME_BASE : 0;
  double duration = d.ctx->duration != AV_NOPTS_VALUE && d.ctx->duration > 0
                        ? static_cast<double>(d.ctx->duration) / AV_TIME_BASE
                        : (st->duration != AV_NOPTS_VALUE && st->duration > 0 ? st->duration * av_q2d(tb) : 0);
  std::vector<double> targets;
  if (duration > 0)
    for (double part : kTriedParts) targets.push_back(start + duration * part);
  else
    for (double s : kTriedSeconds) targets.push_back(start + s);
  bool seekable = duration > 0 && !(d.ctx->iformat->flags & AVFMT_NOTIMESTAMPS);

  double began = ProbeCpuMillis();
  Rgb best;
  double bestShare = -1, bestTime = 0;
  int rotation = ProbeRotationOf(st);
  for (double target : targets) {
    if (ProbeCpuMillis() - began > budget.frameCpuMillis) break;
    double tryBegan = ProbeCpuMillis();
    // The first frame at or past the target; the latest decoded where
    // the stream ends before it or the try runs out of time.
    FramePtr taken;
    double takenTime = 0;
    auto timeOf = [&](const AVFrame *f) {
      int64_t pts = f->best_effort_timestamp;
      return pts != AV_NOPTS_VALUE ? pts * av_q2d(tb) : target;
    };
    // The frames from where the demuxer is up to the target: the first
    // at or past it, else the latest before it where the stream ends or
    // the try runs out of time. On the way only the frames others refer
    // to are decoded: the first frame at or past the target is one of
    // those.
    auto decodeUpTo = [&]() {
      FramePtr late;
      double lateTime = 0;
      decoder.skipUnreferenced(true);
      for (int n = 0; !taken && n < kMaxFramesToTarget; ++n) {
        FramePtr f = decoder.next();
        if (!f) break;
        double t = timeOf(f.get());
        if (t < target - 1e-3 && ProbeCpuMillis() - tryBegan <= budget.frameSeekCpuMillis && n + 1 < kMaxFramesToTarget) {
          late = std::move(f);
          lateTime = t;
          continue;
        }
        takenTime = t;
        taken = std::move(f);
      }
      decoder.skipUnreferenced(false);
      if (!taken && late) {
        taken = std::move(late);
        takenTime = lateTime;
      }
    };
    bool sought = false;
    if (seekable) {
      // A key frame a little past the target costs one frame's decoding
      // (as a thumbnailer that takes the key frame it lands on does);
      // only where the nearest one after it is farther off are the
      // frames from the key frame before it decoded up to the target.
      int64_t ts = static_cast<int64_t>(std::llround(target / av_q2d(tb)));
      if (av_seek_frame(d.ctx, stream, ts, 0) >= 0) {
        decoder.flush();
        FramePtr f = decoder.next();
        if (f && timeOf(f.get()) >= target - 1e-3 && timeOf(f.get()) <= target + duration * kKeyFrameSlack) {
          takenTime = timeOf(f.get());
          taken = std::move(f);
        }
      }
      if (!taken) {
        sought = av_seek_frame(d.ctx, stream, ts, AVSEEK_FLAG_BACKWARD) >= 0;
        if (sought) decoder.flush();
        else seekable = false;  // read on from here, for this try and the next ones
      }
    }
    if (!taken) decodeUpTo();
    if (!taken && sought) {
      // Some demuxers (MPEG transport streams) seek by time alone, not
      // to a key frame: where none follows the place found, the frames
      // are read from the start, for this try and the next ones.
      seekable = false;
      if (av_seek_frame(d.ctx, -1, 0, AVSEEK_FLAG_BYTE) >= 0 ||
          av_seek_frame(d.ctx, stream, st->start_time != AV_NOPTS_VALUE ? st->start_time : 0, AVSEEK_FLAG_BACKWARD) >= 0) {
        decoder.flush();
        decodeUpTo();
      }
    }
    if (!taken) continue;
    int w, h;
    fitted(taken.get(), taken->sample_aspect_ratio.num ? taken->sample_aspect_ratio : st->sample_aspect_ratio, side,
           w, h);
    Rgb picture;
    if (!scaleFrame(taken.get(), w, h, picture)) continue;
    double share = brightShare(picture.pixels.data(), w, h, w * 3);
    if (share > bestShare) {
      best = std::move(picture);
      bestShare = share;
      bestTime = takenTime;
    }
    if (!ProbeNearBlack(best.pixels.data(), best.width, best.height, best.width * 3)) break;
  }
  if (bestShare < 0) {
    err = "No frame of the video can be decoded";
    return false;
  }
  if (rotation) best = turned(best, rotation);
  if (!writeJpeg(best, out)) {
    err = "The thumbnail cannot be written";
    return false;
  }
  facts.width = best.width;
  facts.height = best.height;
  facts.time = std::max(0.0, bestTime - start);
  facts.dark = ProbeNearBlack(best.pixels.data(), best.width, best.height, best.width * 3);
  return true;
}
