#include "image/img_budget.h"

#include <algorithm>

namespace trovia::img {
namespace {

// Rows a streaming reader keeps around the one it decodes (the library's
// line cache and the reader's own buffers).
constexpr double kStreamRows = 64;

}  // namespace

DecodeCost decodeCost(const DecodeShape &s, const TRByteReader &read, size_t page) {
  double pixels = s.width * s.height;
  double full = pixels * s.pixelBytes;
  double longest = std::max(s.width, s.height);
  double box = s.box > 0 ? std::min<double>(s.box, longest) : longest;
  double stream = s.width * s.pixelBytes * kStreamRows;
  DecodeCost c{full, pixels};
  std::string_view l = s.loader;
  if (l == "jpegload") {
    // DCT scaling: 1/2, 1/4 or 1/8 while the result still covers the box.
    // A progressive file keeps the coefficients of the whole image (two
    // bytes a sample) until its last scan.
    double factor = 1;
    while (factor < 8 && longest / (factor * 2) >= box) factor *= 2;
    c.decodedPixels = pixels / (factor * factor);
    c.heldBytes = s.progressive ? full * 2 : stream / factor;
    c.streams = !s.progressive;
  } else if (l == "webpload") {
    // A plain lossy picture is scaled while it decodes; the other codings
    // hold whole frames of four bytes a pixel (an animation two of them).
    TRWebpKind kind = TRWebpKindOf(read).value_or(TRWebpKind::Animated);
    if (kind == TRWebpKind::Lossy)
      c.heldBytes = box * box * 4 + stream;
    else
      c.heldBytes = pixels * 4 * (kind == TRWebpKind::Animated ? 2 : 1);
  } else if (l == "gifload") {
    // The frame being drawn and the one before it, four bytes a pixel.
    c.heldBytes = pixels * 4 * 2;
  } else if (l == "pngload") {
    // Rows stream unless the file is interlaced.
    c.streams = !TRPngInterlaced(read).value_or(true);
    c.heldBytes = c.streams ? stream : full;
  } else if (l == "tiffload") {
    // A strip or a row of tiles at a time, its coded and decoded bytes.
    double rows = std::min<double>(TRTiffRowsAtOnce(read, page).value_or(UINT32_MAX), s.height);
    c.heldBytes = rows * s.width * s.pixelBytes * 2 + stream;
    c.streams = rows < s.height;
  } else if (l.starts_with("heifload")) {
    // Decoded whole: the decoder's planes beside the picture.
    c.heldBytes = pixels * (s.pixelBytes + 3);
  } else if (l == "magickload") {
    // The pixel cache holds four 16-bit channels a pixel, then the copy.
    c.heldBytes = pixels * (8 + s.pixelBytes);
  } else if (l == "svgload" || l == "pdfload") {
    // Drawn at the size asked for.
    c.decodedPixels = box * box;
    c.heldBytes = box * box * 4 * 2;
  } else {
    // Any other reader may hold the whole image while it decodes.
    c.heldBytes = full * 2;
  }
  c.decodedBytes = c.decodedPixels * s.pixelBytes;
  // The whole image asked for is kept decoded as well.
  if (s.box <= 0) {
    c.heldBytes += full;
    c.streams = false;
  }
  return c;
}

bool affordable(const DecodeCost &cost, uint64_t fileSize) {
  if (!(cost.heldBytes <= kDecodeBudgetBytes)) return false;
  if (fileSize < kSmallFileBytes && !(cost.decodedPixels <= kSmallFilePixels)) return false;
  if (cost.decodedPixels <= kMaxDecodedPixels) return true;
  return cost.streams && cost.decodedPixels <= kMaxStreamedPixels &&
         cost.decodedBytes <= static_cast<double>(fileSize) * kMaxBytesPerFileByte;
}

}  // namespace trovia::img
