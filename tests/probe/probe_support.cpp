/*
 * Gives tests the means to talk to the probe program and to make and examine media files. Request
 * lines go out and replies come back as parsed values, JPEGs become raw pixels, and ffmpeg and
 * ffprobe run as child processes. Bad input yields a null reply or a still without sides, while a
 * failed ffmpeg run or unreadable ffprobe JSON fails the running test.
 */
#include "probe/probe_support.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <map>

extern "C" {
#include <jpeglib.h>
}

#include "core/tr_json.h"
#include "probe_request.h"
#include "support/child_process.h"

namespace trovia::test {

std::string ProbePath() { return TROVIA_PROBE_PATH; }

std::string ProbeRequestLine(const std::string &name, const std::string &path, const TRValue &extra) {
  return ProbeRequestOf(name, path, extra);
}

TRValue ParseReply(const std::string &line) {
  TRValue v;
  std::string err;
  if (!TRJsonParse(line, v, err) || !v.isObject()) return TRValue();
  return v;
}

uint32_t Still::at(int x, int y) const {
  // Rows follow each other without padding: in a still 4 wide, (1, 2) is pixel 9 and starts at
  // byte 27. x and y must lie inside the picture.
  const unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
  return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

Still ReadJpeg(const std::string &path) {
  Still out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  jpeg_decompress_struct info {};
  jpeg_error_mgr err {};
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, f);
  // A test's own JPEGs: libjpeg's default error handler (exit) stays.
  if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
    // Set before the start, this makes a pixel three bytes even for a greyscale file, which the
    // buffer size relies on.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
      JSAMPROW row = &out.rgb[static_cast<size_t>(info.output_scanline) * out.width * 3];
      jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
  }
  jpeg_destroy_decompress(&info);
  fclose(f);
  return out;
}

void Ffmpeg(const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunCommand(argv);
  // A fatal assertion leaves only this function, so the calling test goes on after it.
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << args.back() << ": " << r.output;
}

FfprobeResult Ffprobe(const std::string &path) {
  FfprobeResult out;
  // The path is handed over as $0, so the shell does not interpret spaces or quotes in it.
  RunResult r = RunCommand({"sh", "-c", "ffprobe -v warning -print_format json -show_format -show_streams \"$0\" 2>/dev/null", path});
  std::string err;
  if (!TRJsonParse(r.output, out.json, err)) ADD_FAILURE() << path << ": ffprobe's JSON: " << err;
  // Redirections work from left to right: standard error goes to the pipe first, then standard
  // output is dropped.
  out.warnings = RunCommand({"sh", "-c", "ffprobe -v warning \"$0\" 2>&1 >/dev/null", path}).output;
  return out;
}

double FfprobePacketDuration(const std::string &path) {
  RunResult r = RunCommand({"ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time,dts_time,duration_time",
                            "-of", "csv=p=0", path});
  std::map<long, std::pair<double, double>> span;  // stream -> first, end
  size_t at = 0;
  while (at < r.output.size()) {
    size_t nl = r.output.find('\n', at);
    std::string line = r.output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? r.output.size() : nl + 1;
    std::vector<std::string> f;
    size_t s = 0;
    for (size_t c; (c = line.find(',', s)) != std::string::npos; s = c + 1) f.push_back(line.substr(s, c - s));
    f.push_back(line.substr(s));
    if (f.size() < 4) continue;
    const std::string &ts = f[1] != "N/A" ? f[1] : f[2];
    if (ts == "N/A" || ts.empty()) continue;
    double t = std::atof(ts.c_str()), d = f[3] == "N/A" ? 0 : std::atof(f[3].c_str());
    long stream = std::atol(f[0].c_str());
    auto it = span.find(stream);
    // Packets need not come in order of presentation, so both ends are widened. Packets at 0, 0.08
    // and 0.04, each lasting 0.04, span 0 to 0.12.
    if (it == span.end()) span[stream] = {t, t + d};
    else it->second = {std::min(it->second.first, t), std::max(it->second.second, t + d)};
  }
  double best = 0;
  for (const auto &[k, v] : span) best = std::max(best, v.second - v.first);
  return best;
}

}  // namespace trovia::test
