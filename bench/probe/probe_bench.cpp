// The cost of one file's facts through a running TroviaProbe (a fenced copy
// per file), against `ffprobe -show_format -show_streams` run as a process,
// and against the server's own header parsers (media.js, where they read
// the container at all), for a plain video, plain music, and hostile files;
// then the cost of a video's still for its thumbnail (256 px, the frame a
// tenth of the way in) through the same probe, against `ffmpegthumbnailer
// -s 256` (which seeks to a tenth too) run on the same files.
//
//   probe_bench [ROUNDS]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/tr_json.h"
#include "probe_request.h"

namespace {

using Clock = std::chrono::steady_clock;

int run(const std::string &command) { return std::system(command.c_str()); }

std::string request(const std::string &path) { return ProbeRequestOf("probe", path) + "\n"; }

// A running probe over two pipes.
struct Probe {
  pid_t pid = -1;
  int in = -1;
  FILE *out = nullptr;

  Probe() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) std::exit(2);
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      execl(TROVIA_PROBE_PATH, "TroviaProbe", nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    out = fdopen(fromChild[0], "r");
    if (readLine() != "ready") std::exit(2);
  }
  ~Probe() {
    close(in);
    fclose(out);
    waitpid(pid, nullptr, 0);
  }
  std::string readLine() {
    std::string line;
    int c;
    while ((c = std::fgetc(out)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
  }
  std::string ask(const std::string &line) {
    if (write(in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(2);
    return readLine();
  }
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  char tmpl[] = "/tmp/trovia-probe-bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  std::string dir = tmpl;
  const std::string ff = "ffmpeg -v error -nostdin -y ";
  struct File {
    std::string label, name, make;
  };
  std::vector<File> files = {
      {"plain video (H.264/AAC MP4, 10 s)", "plain.mp4",
       ff + "-f lavfi -i testsrc=size=1280x720:rate=30:duration=10 -f lavfi -i sine=duration=10 -c:v libx264 "
            "-preset ultrafast -c:a aac -metadata title=Plain "},
      {"plain music (MP3 with ID3 and Xing, 60 s)", "plain.mp3",
       ff + "-f lavfi -i sine=duration=60 -c:a libmp3lame -q:a 4 -metadata title=Plain -metadata artist=Bench "},
      {"VBR MP3 without Xing (10 min, counted from packets)", "long_vbr.mp3",
       ff + "-f lavfi -i anoisesrc=duration=600:amplitude=0.3 -c:a libmp3lame -q:a 2 -write_xing 0 "},
  };
  for (const File &f : files) {
    if (run(f.make + dir + "/" + f.name) != 0) return 2;
  }
  // Hostile: 4,100 empty boxes, a megabyte of noise named as a video, half
  // of the plain video (its index is at the end, so missing).
  {
    std::ofstream boxes(dir + "/boxes.mp4", std::ios::binary);
    const char ftyp[] = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0};
    boxes.write(ftyp, sizeof ftyp);
    const char empty[] = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
    for (int i = 0; i < 4100; ++i) boxes.write(empty, sizeof empty);
    std::ofstream noise(dir + "/noise.mkv", std::ios::binary);
    unsigned x = 12345;
    for (int i = 0; i < (1 << 20); ++i) noise.put(static_cast<char>((x = x * 1103515245 + 12345) >> 16));
  }
  run("head -c $(( $(stat -c %s " + dir + "/plain.mp4) / 2 )) " + dir + "/plain.mp4 > " + dir + "/cut.mp4");
  files.push_back({"hostile: 4,100 empty MP4 boxes", "boxes.mp4", ""});
  files.push_back({"hostile: 1 MB of noise named .mkv", "noise.mkv", ""});
  files.push_back({"hostile: MP4 cut in half (no index)", "cut.mp4", ""});

  std::printf("%-52s %12s %12s %12s  %s\n", "file", "probe ms", "ffprobe ms", "media.js ms", "probe's answer");
  Probe probe;
  for (const File &f : files) {
    std::string path = dir + "/" + f.name, line = request(path), reply;
    probe.ask(line);  // warm the page cache
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) reply = probe.ask(line);
    double ours = millisSince(start) / rounds;
    int ffRounds = std::max(1, rounds / 5);
    start = Clock::now();
    for (int i = 0; i < ffRounds; ++i)
      run("ffprobe -v quiet -print_format json -show_format -show_streams '" + path + "' > /dev/null");
    double theirs = millisSince(start) / ffRounds;
    // The server's own parsers, in one Node process, per file.
    std::string js = dir + "/media.out";
    run("node -e \"const {readFacts}=require('" TROVIA_MEDIA_JS "');const fs=require('fs');(async()=>{"
        "const fh=await fs.promises.open(process.argv[1]);const st=await fh.stat();await readFacts(fh,st.size);"
        "const n=" + std::to_string(rounds) + ";const t=process.hrtime.bigint();for(let i=0;i<n;i++)await readFacts(fh,st.size);"
        "console.log(Number(process.hrtime.bigint()-t)/1e6/n)})()\" '" + path + "' > " + js);
    std::ifstream jsIn(js);
    double parsers = -1;
    jsIn >> parsers;
    std::string shown = reply.substr(0, 70);
    std::printf("%-52s %12.2f %12.2f %12.2f  %s\n", f.label.c_str(), ours, theirs, parsers, shown.c_str());
  }

  // Stills: what the server asks for each video of a folder.
  std::vector<File> videos = {
      {"H.264 720p, 10 s", "plain.mp4", ""},
      {"H.264 1080p, 60 s (key frame every 10 s)", "long.mp4",
       ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 -c:v libx264 -preset ultrafast -g 300 "},
      {"HEVC 1080p, 20 s", "hevc.mkv",
       ff + "-f lavfi -i testsrc2=size=1920x1080:rate=30:duration=20 -c:v libx265 -preset ultrafast "
            "-x265-params log-level=none "},
      {"VP9 720p, 10 s", "vp9.webm",
       ff + "-f lavfi -i testsrc2=size=1280x720:rate=30:duration=10 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 "},
      {"MPEG-2 DVD, black for its first half, 20 s", "dark.vob",
       ff + "-f lavfi -i color=c=black:s=720x576:r=25:d=10 -f lavfi -i testsrc2=size=720x576:rate=25:duration=10 "
            "-filter_complex [0][1]concat=n=2:v=1:a=0 -c:v mpeg2video -f vob "},
  };
  for (const File &f : videos)
    if (!f.make.empty() && run(f.make + dir + "/" + f.name) != 0) return 2;
  std::printf("\n%-52s %12s %12s %8s  %s\n", "video still, 256 px", "probe ms", "ffmpegth. ms", "ratio", "probe's answer");
  int stillRounds = std::max(1, rounds / 5);
  for (const File &f : videos) {
    std::string path = dir + "/" + f.name, out = dir + "/still.jpg", reply;
    TRValue extra = TRValue::object();
    extra.set("out", out);
    extra.set("side", 256);
    std::string line = ProbeRequestOf("frame", path, extra) + "\n";
    double ours = 0;
    for (int i = 0; i <= stillRounds; ++i) {
      std::filesystem::remove(out);
      auto start = Clock::now();
      reply = probe.ask(line);
      if (i > 0) ours += millisSince(start);  // the first warms the page cache
    }
    ours /= stillRounds;
    auto start = Clock::now();
    for (int i = 0; i < stillRounds; ++i)
      run("ffmpegthumbnailer -s 256 -q 6 -i '" + path + "' -o '" + dir + "/theirs.jpg' > /dev/null 2>&1");
    double theirs = millisSince(start) / stillRounds;
    std::printf("%-52s %12.1f %12.1f %8.2f  %s\n", f.label.c_str(), ours, theirs, theirs / ours,
                reply.substr(0, 60).c_str());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
