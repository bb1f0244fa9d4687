/*
 * Lets FFmpeg read a container through callbacks on an already open descriptor. open() records the
 * descriptor and size in source, hands its address to an AVIOContext, then opens the format and
 * finds the streams; readPacket and seekTo share the position kept there. A failed open leaves
 * whatever was built for the destructor to free. The last two functions give callers a CPU clock
 * and a stream's rotation.
 */
#include "probe_demux.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

extern "C" {
#include <libavutil/display.h>
}

namespace {

int readPacket(void *opaque, uint8_t *buf, int size) {
  auto *s = static_cast<ProbeSource *>(opaque);
  if (s->pos >= s->size) return AVERROR_EOF;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so pos is the only read position.
    ssize_t n = pread(s->fd, buf, static_cast<size_t>(size), s->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    s->pos += n;
    // Bytes read again after a seek count again: this measures work done, which
    // durationFromPackets holds against scanBytes.
    s->read += n;
    return static_cast<int>(n);
  }
}

int64_t seekTo(void *opaque, int64_t offset, int whence) {
  auto *s = static_cast<ProbeSource *>(opaque);
  // AVSEEK_FORCE is a flag that may be combined with whence, so it is masked off first.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return s->size;
    case SEEK_SET: break;
    case SEEK_CUR: offset += s->pos; break;
    case SEEK_END: offset += s->size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < 0) return AVERROR(EINVAL);
  // An offset past the end is accepted; the next readPacket then reports end of file.
  s->pos = offset;
  return offset;
}

// A demuxer that asks for another file (an HLS or DASH playlist, a
// concatenation list, a QuickTime reference, an image sequence) gets none.
int refuseOpen(AVFormatContext *, AVIOContext **, const char *, int, AVDictionary **) { return AVERROR(EPERM); }

}  // namespace

ProbeDemuxer::~ProbeDemuxer() {
  // The format context goes first because it still uses io, which AVFMT_FLAG_CUSTOM_IO keeps it
  // from freeing. The buffer is freed through io because FFmpeg may have replaced the one open()
  // allocated.
  if (ctx) avformat_close_input(&ctx);
  if (io) {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
}

bool ProbeDemuxer::open(int fd, const ProbeBudget &budget, std::string &err) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = "Cannot examine the file";
    return false;
  }
  source = ProbeSource{fd, static_cast<int64_t>(st.st_size)};
  const int bufSize = 64 * 1024;
  auto *buf = static_cast<unsigned char *>(av_malloc(bufSize));
  if (!buf) {
    err = "Out of memory";
    return false;
  }
  io = avio_alloc_context(buf, bufSize, 0, &source, readPacket, nullptr, seekTo);
  if (!io) {
    // Until io exists nothing else owns buf.
    av_free(buf);
    err = "Out of memory";
    return false;
  }
  ctx = avformat_alloc_context();
  if (!ctx) {
    err = "Out of memory";
    return false;
  }
  ctx->pb = io;
  ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
  ctx->io_open = refuseOpen;
  AVDictionary *opts = nullptr;
  av_dict_set_int(&opts, "probesize", budget.probeBytes, 0);
  av_dict_set_int(&opts, "analyzeduration", budget.analyzeMicros, 0);
  av_dict_set_int(&opts, "formatprobesize", 1 << 20, 0);
  av_dict_set(&opts, "protocol_whitelist", "file", 0);
  // QuickTime references to other files stay unread (the default, said).
  av_dict_set(&opts, "enable_drefs", "0", 0);
  int rc = avformat_open_input(&ctx, nullptr, nullptr, &opts);
  av_dict_free(&opts);
  if (rc < 0) {
    // avformat_open_input frees the context on failure.
    ctx = nullptr;
    err = "Not a container FFmpeg reads";
    return false;
  }
  if (avformat_find_stream_info(ctx, nullptr) < 0) {
    err = "The streams cannot be read";
    return false;
  }
  return true;
}

double ProbeCpuMillis() {
  struct timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The rotation a display matrix asks for, in whole degrees clockwise
// (0, 90, 180, 270).
int ProbeRotationOf(const AVStream *st) {
  size_t size = 0;
  const uint8_t *m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  // The matrix is nine 32-bit integers, 36 bytes.
  if (!m || size < 9 * sizeof(int32_t)) return 0;
  double angle = av_display_rotation_get(reinterpret_cast<const int32_t *>(m));
  if (std::isnan(angle)) return 0;
  // av_display_rotation_get gives degrees counter-clockwise.
  long turned = std::lround(-angle / 90.0) % 4;
  // Adding 4 keeps the remainder non-negative: an angle of 90 gives -1, then 3, so 270 clockwise.
  return static_cast<int>((turned + 4) % 4) * 90;
}
