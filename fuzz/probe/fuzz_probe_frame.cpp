// A video's still of arbitrary bytes, read as a file through a memory
// file's descriptor and written into another, as the probe makes one
// (without the fence, so that a fault shows here). Every answer is an
// error, or a JPEG of the sides it claims within the box asked for.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "probe_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int in = [] {
    av_log_set_level(AV_LOG_QUIET);
    // As the probe runs (probe_main.cpp).
    av_max_alloc(kProbeMaxAlloc);
    return memfd_create("frame-input", MFD_CLOEXEC);
  }();
  static int out = memfd_create("frame-output", MFD_CLOEXEC);
  if (in < 0 || out < 0 || ftruncate(in, 0) != 0 || ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0 ||
      pwrite(in, data, size, 0) != static_cast<ssize_t>(size))
    std::abort();
  // Small budgets: one input stays quick.
  ProbeBudget budget;
  budget.probeBytes = 1 << 20;
  budget.frameSeekCpuMillis = 100;
  budget.frameCpuMillis = 300;
  ProbeFrameFacts facts;
  std::string err;
  const int side = 64;
  if (!ProbeFrame(in, out, side, budget, facts, err)) {
    if (err.empty()) std::abort();
    return 0;
  }
  if (facts.width < 1 || facts.height < 1 || facts.width > side || facts.height > side) std::abort();
  unsigned char head[2] = {};
  if (pread(out, head, 2, 0) != 2 || head[0] != 0xff || head[1] != 0xd8) std::abort();
  return 0;
}
