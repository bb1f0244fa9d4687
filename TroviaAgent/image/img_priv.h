// What the image modules (img_lib, img_src, img_jpeg, img_bitmap) share
// and nothing else sees: the image type and the library's error channel.
#pragma once

#include <memory>
#include <string>
#include <vips/vips8>

// A decoded image, or one still being computed: `keep` holds whatever its
// pixels are read from (an open file, a bitmap's memory) for as long as the
// image lives.
class TRImage {
 public:
  explicit TRImage(vips::VImage image, std::shared_ptr<const void> keep = nullptr)
      : image(std::move(image)), keep(std::move(keep)) {}
  vips::VImage image;
  std::shared_ptr<const void> keep;
};

namespace trovia::img {

// Decoding more pixels than this is refused: a small file claiming a huge
// size must not cost minutes or gigabytes. 2^28 is 16384 x 16384.
inline constexpr double kMaxDecodePixels = 268435456.0;

// The library's error text since the last call, cleared, without the
// trailing line break.
std::string takeLibraryError();
// The last warning the library logged (some readers say why a header failed
// only as a warning), and clearing it.
const std::string &lastLibraryWarning();
void clearLibraryWarning();

// Integer pixels only: floating-point images (HDR, EXR, FITS) become 8-bit.
vips::VImage withoutFloat(vips::VImage image);

}  // namespace trovia::img
