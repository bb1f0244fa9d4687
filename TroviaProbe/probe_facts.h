// The facts of one audio or video file, read by FFmpeg's demuxers from an
// open descriptor. FFmpeg is given no name to open: it reads through our
// own I/O callbacks on that descriptor, and any further file a demuxer
// asks for (playlists, references, image sequences) is refused. These
// functions parse hostile input and belong in a fenced copy of the
// process (see probe_request).
#pragma once

#include <string>

#include "core/tr_value.h"

// The longest tag text kept, in characters.
inline constexpr size_t kProbeMaxText = 300;
// The largest single allocation FFmpeg may make (av_max_alloc).
inline constexpr size_t kProbeMaxAlloc = size_t{256} << 20;
// The most streams of each kind listed (and codecs named).
inline constexpr size_t kProbeMaxTracks = 16;

// What one file may cost, besides the fence's processor time.
struct ProbeBudget {
  long long probeBytes = 4 << 20;       // read to find the streams
  long long analyzeMicros = 5000000;    // of the streams' time to find them
  long long scanBytes = 512LL << 20;    // read to count a duration from packets
  long long scanCpuMillis = 1500;       // processor time for that count
  // Processor time a video's still may take: one seek and the frames
  // decoded from the key frame up to the time asked for, past which the
  // latest frame decoded is taken; and all the tries together, past which
  // the best frame found so far is taken.
  long long frameSeekCpuMillis = 1200;
  long long frameCpuMillis = 3000;
};

// The facts of the file open as `fd` (read with pread, from offset 0):
// { kind, container, duration?, durationFrom, width?, height?, rotation?,
//   fps?, codecs[] (each once), video[], audio[], subtitles[] (at most
//   kProbeMaxTracks each), tags..., cover? }.
// Null with `err` set when FFmpeg cannot read it as any container.
TRValue ProbeFacts(int fd, const ProbeBudget &budget, std::string &err);

// Writes the file's embedded cover (its attached picture, as stored: JPEG
// or PNG) to `out`; the picture's type ("image/jpeg", "image/png") in
// `mime`. False with `err` set when there is none or it cannot be read.
bool ProbeCover(int fd, int out, const ProbeBudget &budget, std::string &mime, std::string &err);

// `s` as valid UTF-8 with control characters removed, trimmed, and cut to
// `max` characters; exposed for tests.
std::string ProbeCleanText(const std::string &s, size_t max = kProbeMaxText);
