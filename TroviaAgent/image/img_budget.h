// What one image request may spend. A file's header may claim any size:
// before anything is decoded, the memory the decode would hold at once and
// the pixels it would compute are worked out from the header and the way
// the reader of that format works, and a decode over the budget is refused
// (the request then fails as it does for a damaged file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "image/img_hdr.h"

namespace trovia::img {

// Memory one decode may hold at once. A request may take 400 MB over the
// agent's idle size; the rest is left to the library's line buffers, the
// scaled image and the JPEG writer.
inline constexpr double kDecodeBudgetBytes = 300.0 * 1024 * 1024;
// A file smaller than this is done in about a second: decoding more than
// kSmallFilePixels pixels at full size is refused for it. Larger files are
// real pictures and may take the time their size asks for.
inline constexpr uint64_t kSmallFileBytes = uint64_t{1} << 20;
inline constexpr double kSmallFilePixels = 40e6;
// Pixels one decode may compute: 2^28 (16384 x 16384) for any reader, as
// counted after the reader's own shrinking (a JPEG decoded at 1/8 computes
// a 64th of its pixels). A reader that streams rows through a bounded
// buffer may compute up to 2^30 (32768 x 32768, about ten seconds of one
// processor for PNG), as long as the file holds a byte for every
// kMaxBytesPerFileByte bytes it decodes to: deflate packs at most about a
// thousand bytes into one, a real picture a few, a smooth 20000 x 20000
// gradient 135; a file that claims more than its bytes can carry is a
// decompression bomb, not a picture.
inline constexpr double kMaxDecodedPixels = 268435456.0;
inline constexpr double kMaxStreamedPixels = 1073741824.0;
inline constexpr double kMaxBytesPerFileByte = 512;

// One image of a file as its reader would decode it.
struct DecodeShape {
  std::string_view loader;  // the library's reader ("jpegload")
  double width = 0;         // of the image (one page of a multi-page file)
  double height = 0;
  double pixelBytes = 0;    // bands times bytes a sample, as decoded
  int box = 0;              // longest side of the thumbnail; 0: the whole image, kept in memory
  bool progressive = false; // a JPEG of several scans
};

struct DecodeCost {
  double heldBytes = 0;      // memory held at once
  double decodedPixels = 0;  // pixels the reader computes
  double decodedBytes = 0;   // bytes those pixels decode to
  bool streams = false;      // rows go through a bounded buffer, never held whole
};

// The cost of decoding image `page` of a file read through `read` (the
// header readers look at strips, interlacing and coding where they matter).
DecodeCost decodeCost(const DecodeShape &shape, const TRByteReader &read, size_t page);

// Whether a file of `fileSize` bytes may pay `cost`.
bool affordable(const DecodeCost &cost, uint64_t fileSize);

}  // namespace trovia::img
