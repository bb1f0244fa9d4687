// Image header readers over arbitrary bytes, and the decode budget worked
// out from them for every reader on sizes taken from the input.
#include <cstdlib>
#include <cstring>

#include "image/img_budget.h"
#include "image/img_hdr.h"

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
  for (size_t page : {0, 1, 7}) TRTiffRowsAtOnce(read, page);
  TRDngRawSides(read);
  TRPngInterlaced(read);
  if (TRWebpKindOf(read) && size < 21) std::abort();  // a kind needs the first chunk's header and flags
  // Never a negative or NaN cost, whatever the sizes.
  uint32_t w = 0, h = 0;
  if (size >= 8) {
    std::memcpy(&w, data, 4);
    std::memcpy(&h, data + 4, 4);
  }
  for (const char *loader : {"jpegload", "webpload", "gifload", "pngload", "tiffload", "heifload", "magickload",
                             "svgload", "csvload"}) {
    for (int box : {0, 1, 256}) {
      trovia::img::DecodeShape shape{loader, static_cast<double>(w), static_cast<double>(h), 4, box, (w & 1) != 0};
      trovia::img::DecodeCost cost = trovia::img::decodeCost(shape, read, 0);
      if (!(cost.heldBytes >= 0) || !(cost.decodedPixels >= 0)) std::abort();
      trovia::img::affordable(cost, size);
    }
  }
  return 0;
}
