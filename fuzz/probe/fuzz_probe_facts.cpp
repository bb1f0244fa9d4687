// The probe's facts of arbitrary bytes, read as a file through a memory
// file's descriptor, as the probe reads a library file (without the fence,
// so that a fault shows here). Every answer is an error or facts of a known
// kind whose texts are clean.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "probe_facts.h"

namespace {

void checkText(const TRValue &v) {
  if (v.isString()) {
    if (v.string() != ProbeCleanText(v.string(), v.string().size())) std::abort();
  } else if (v.isArray()) {
    for (const TRValue &item : v.items()) checkText(item);
  } else if (v.isObject()) {
    for (const auto &[k, item] : v.members()) checkText(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = [] {
    av_log_set_level(AV_LOG_QUIET);
    // As the probe runs (probe_main.cpp).
    av_max_alloc(kProbeMaxAlloc);
    return memfd_create("probe-input", MFD_CLOEXEC);
  }();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  // Small budgets: one input stays quick.
  ProbeBudget budget;
  budget.probeBytes = 1 << 20;
  budget.scanBytes = 4 << 20;
  budget.scanCpuMillis = 200;
  std::string err;
  TRValue facts = ProbeFacts(fd, budget, err);
  if (facts.isNull()) {
    if (err.empty()) std::abort();
    return 0;
  }
  const TRValue *kind = facts.find("kind");
  if (!kind || !kind->isString()) std::abort();
  const std::string &k = kind->string();
  if (k != "video" && k != "audio" && k != "image" && k != "file") std::abort();
  if (const TRValue *d = facts.find("duration"); d && !(d->numberAsDouble() >= 0)) std::abort();
  checkText(facts);
  return 0;
}
