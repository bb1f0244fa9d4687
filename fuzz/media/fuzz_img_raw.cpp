// A camera raw file of arbitrary bytes read by LibRaw as the agent's
// fenced copy reads one (without the fence, so that a fault shows here):
// its facts, its preview as stored, and a half-size decode of its data.
#include <sys/mman.h>
#include <unistd.h>

#include "image/img_raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int in = memfd_create("fuzz-raw", MFD_CLOEXEC);
  static int out = memfd_create("fuzz-raw-out", MFD_CLOEXEC);
  if (in < 0 || out < 0 || ftruncate(in, 0) != 0 || pwrite(in, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  for (int step = 0; step < 3; ++step) {
    if (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0) return 0;
    bool ok = step == 0 ? TRRawProduceFacts(in, size, out) : TRRawProducePicture(in, size, step == 1, true, out);
    if (!ok && step == 0) break;  // nothing LibRaw reads
  }
  return 0;
}
