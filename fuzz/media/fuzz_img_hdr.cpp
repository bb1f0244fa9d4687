// Image header readers over arbitrary bytes.
#include <cstring>

#include "cmd/img_hdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  TRByteReader read = [&](uint64_t offset, void *buf, size_t n) {
    if (offset > size || n > size - offset) return false;
    std::memcpy(buf, data + offset, n);
    return true;
  };
  TRSniffContainer(data, size);
  TRBmpIsIndexed(read);
  for (size_t page : {0, 1, 7}) TRTiffIsIndexed(read, page);
  TRIcoEntries(read);
  TRBmpFacts(read);
  TRPsdFacts(read);
  TRPcxFacts(read);
  TRTgaFacts(read);
  TRPngDepth(read);
  for (size_t page : {0, 3}) TRTiffDepth(read, page);
  return 0;
}
