// The RGB bitmap into which PDF pages and icons are drawn (img_bitmap.cpp),
// and the colours it is painted with (img_lib.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image/img_source.h"

// An opaque RGB colour, each component 0 to 1.
struct TRColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

// A colour value: negative means none; otherwise 0xRRGGBB, higher bits ignored.
std::optional<TRColor> TRColorFromValue(int32_t value);

// A 32-bit bitmap of premultiplied alpha-first RGB (memory order A, R, G, B),
// rows padded to a multiple of 16 bytes, cleared to transparent black. It is
// the only full-size copy of its pixels: images are drawn into it a band of
// rows at a time, and the image made from it reads the same memory.
class TRBitmapContext {
 public:
  TRBitmapContext(size_t width, size_t height);
  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bytesPerRow() const { return bytesPerRow_; }
  const uint8_t *data() const { return pixels_->data(); }
  // Paints the whole bitmap in an opaque colour.
  void fill(const TRColor &color);
  // Draws `image` scaled to fit the rectangle (x, y, w, h) with its aspect
  // ratio kept, centred, over what is there.
  bool drawImage(const TRImage &image, size_t x, size_t y, size_t w, size_t h);
  // Copies premultiplied pixels in the platform's native 32-bit ARGB words
  // (as PDF renderers give them) to (x, y), over what is there; clipped.
  void drawNativeARGB(const uint8_t *pixels, size_t w, size_t h, size_t stride, size_t x, size_t y);
  // The bitmap as an image (straight alpha). The image shares the pixels:
  // drawing after this changes it.
  TRImageRef createImage() const;

 private:
  size_t width_, height_, bytesPerRow_;
  std::shared_ptr<std::vector<uint8_t>> pixels_;
};

// Whether a bitmap of this size may be made: neither side 0, and not
// unreasonably large.
bool TRBitmapSizeAllowed(size_t width, size_t height);
// Null when the size is not allowed.
std::unique_ptr<TRBitmapContext> TRCreateBitmapContext(size_t width, size_t height);

