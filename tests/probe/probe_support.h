// Driving a real TroviaProbe over pipes, and making media with ffmpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/tr_value.h"
#include "support/agent_process.h"

namespace trovia::test {

std::string ProbePath();

// The request line for `name` ("probe", "cover") of the file at `path` as
// it is now, with `extra` arguments merged in.
std::string ProbeRequestLine(const std::string &name, const std::string &path, const TRValue &extra = TRValue::object());

// A reply line parsed; a null value when it is no JSON object.
TRValue ParseReply(const std::string &line);

// A running probe (the "ready" line read).
class ProbeClient {
 public:
  ProbeClient() : process_(ProbePath()) {}
  TRValue probe(const std::string &path) { return ParseReply(process_.request(ProbeRequestLine("probe", path))); }
  TRValue request(const std::string &line) { return ParseReply(process_.request(line)); }
  AgentProcess &process() { return process_; }

 private:
  AgentProcess process_;
};

// A JPEG decoded to 8-bit RGB; no sides when it cannot be read.
struct Still {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t at(int x, int y) const;
};
Still ReadJpeg(const std::string &path);

// Runs ffmpeg (quiet, no input) with `args`; fails the test when it fails.
void Ffmpeg(const std::vector<std::string> &args);

// ffprobe's JSON of the file (format and streams), and what it wrote to
// standard error.
struct FfprobeResult {
  TRValue json;
  std::string warnings;
};
FfprobeResult Ffprobe(const std::string &path);

// The longest stream of the file counted from its packets as ffprobe lists
// them (end of the last less start of the first).
double FfprobePacketDuration(const std::string &path);

}  // namespace trovia::test
