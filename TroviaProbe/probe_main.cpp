// TroviaProbe: writes "ready", then answers each request line on standard
// input with one JSON line on standard output (see probe_request.h), until
// its input ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "probe_request.h"
#include "trovia/trlog.h"

int main() {
  // FFmpeg's complaints about broken files are not the server's log.
  av_log_set_level(AV_LOG_QUIET);
  // No single allocation of FFmpeg's past this, whatever a header claims
  // (an ID3 frame may claim 1.5 GB in a file of 40 bytes); the fence's
  // address-space limit bounds the sum.
  av_max_alloc(kProbeMaxAlloc);
  signal(SIGPIPE, SIG_IGN);
  TRInitLog(stderr, 0);
  std::ios::sync_with_stdio(false);
  std::cout << "ready\n" << std::flush;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string reply = ProbeReply(line);
    std::cout << reply << '\n' << std::flush;
    if (!std::cout) return 1;
  }
  return 0;
}
