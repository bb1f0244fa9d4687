// A still of a video for its thumbnail, decoded by FFmpeg's own decoders
// from an open descriptor (probe_demux.h): the frame a tenth of the way in,
// or, where that one is near black (a fade in, a title card on black), the
// first of a few later ones that is not; scaled to fit a square of the
// thumbnail's side (never enlarged) with the picture's own aspect ratio
// (anamorphic pixels made square), turned as the stream's display matrix
// says, and written as a JPEG. Hostile input: used in a fenced copy of the
// process only (see probe_request).
#pragma once

#include <string>

#include "probe_facts.h"

struct ProbeFrameFacts {
  int width = 0;       // of the JPEG written
  int height = 0;
  double time = 0;     // of the frame taken, in seconds from the start
  bool dark = false;   // every frame tried was near black
};

// The largest thumbnail side a frame is scaled to.
inline constexpr int kProbeMaxFrameSide = 4096;

// Writes the still of the video open as `fd` to `out`, fitted inside
// `side` x `side`. False with `err` set when the file has no video stream
// whose frames FFmpeg decodes, or none decodes within the budget.
bool ProbeFrame(int fd, int out, int side, const ProbeBudget &budget, ProbeFrameFacts &facts, std::string &err);

// Whether an RGB picture (3 bytes a pixel, rows of `stride` bytes) is near
// black: hardly any pixel is brighter than a dark grey. Exposed for tests.
bool ProbeNearBlack(const unsigned char *rgb, int width, int height, int stride);
