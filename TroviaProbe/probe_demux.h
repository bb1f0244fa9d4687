// One container opened by FFmpeg on a descriptor: FFmpeg is given no name
// to open, it reads through our own I/O callbacks (pread on that
// descriptor), and any further file a demuxer asks for (playlists,
// references, image sequences) is refused. Hostile input: used in a fenced
// copy of the process only.
#pragma once

#include <cstdint>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "probe_facts.h"

struct ProbeSource {
  int fd = -1;
  int64_t size = 0;
  int64_t pos = 0;
  int64_t read = 0;  // bytes handed to FFmpeg so far
};

// An open container, closed with it.
struct ProbeDemuxer {
  ProbeSource source;
  AVIOContext *io = nullptr;
  AVFormatContext *ctx = nullptr;

  ProbeDemuxer() = default;
  ProbeDemuxer(const ProbeDemuxer &) = delete;
  ProbeDemuxer &operator=(const ProbeDemuxer &) = delete;
  ~ProbeDemuxer();

  // Opens the file on `fd` and finds its streams within the budget's
  // bytes and stream time; false with `err` set when FFmpeg cannot.
  bool open(int fd, const ProbeBudget &budget, std::string &err);
};

// Processor time this process has used, in milliseconds.
double ProbeCpuMillis();

// The rotation the stream's display matrix asks for, in whole degrees
// clockwise (0, 90, 180, 270).
int ProbeRotationOf(const AVStream *st);
