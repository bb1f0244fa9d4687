// The bitmap compositor: a premultiplied ARGB bitmap that pictures and
// rendered pages are drawn into, a band of rows at a time, and that becomes
// an image without a second copy of its pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/img_priv.h"
#include "image/img_bitmap.h"
#include "image/img_lib.h"
#include "trovia/trlog.h"

using vips::VError;
using vips::VImage;

namespace {

// Largest bitmap the agent draws into (4 bytes a pixel).
constexpr size_t kMaxBitmapPixels = size_t{1} << 26;
// A picture is computed and drawn in bands of about this many bytes, so
// that a picture as large as the bitmap is never held whole beside it.
constexpr size_t kBandBytes = size_t{8} << 20;

// Source over destination, both premultiplied.
void blendPixel(uint8_t *dst, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  unsigned inv = 255u - a;
  auto over = [inv](uint8_t s, uint8_t d) { return static_cast<uint8_t>(s + (d * inv + 127) / 255); };
  dst[0] = over(a, dst[0]);
  dst[1] = over(r, dst[1]);
  dst[2] = over(g, dst[2]);
  dst[3] = over(b, dst[3]);
}

}  // namespace

std::optional<TRColor> TRColorFromValue(int32_t value) {
  if (value < 0) return std::nullopt;
  uint32_t v = static_cast<uint32_t>(value);
  TRColor c;
  c.red = static_cast<double>((v >> 16) & 0xFF) / 255.0;
  c.green = static_cast<double>((v >> 8) & 0xFF) / 255.0;
  c.blue = static_cast<double>(v & 0xFF) / 255.0;
  c.alpha = 1.0;
  return c;
}

TRBitmapContext::TRBitmapContext(size_t width, size_t height)
    : width_(width), height_(height), bytesPerRow_((width * 4 + 15) & ~size_t{15}),
      pixels_(std::make_shared<std::vector<uint8_t>>(bytesPerRow_ * height, 0)) {}

bool TRBitmapSizeAllowed(size_t width, size_t height) {
  return width > 0 && height > 0 && width <= kMaxBitmapPixels && height <= kMaxBitmapPixels &&
         width * height <= kMaxBitmapPixels;
}

std::unique_ptr<TRBitmapContext> TRCreateBitmapContext(size_t width, size_t height) {
  if (!TRBitmapSizeAllowed(width, height)) return nullptr;
  return std::make_unique<TRBitmapContext>(width, height);
}

void TRBitmapContext::fill(const TRColor &color) {
  auto comp = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  uint8_t px[4] = {255, comp(color.red), comp(color.green), comp(color.blue)};
  for (size_t y = 0; y < height_; ++y) {
    uint8_t *row = pixels_->data() + y * bytesPerRow_;
    for (size_t x = 0; x < width_; ++x) std::memcpy(row + x * 4, px, 4);
  }
}

void TRBitmapContext::drawNativeARGB(const uint8_t *pixels, size_t w, size_t h, size_t stride, size_t x, size_t y) {
  for (size_t row = 0; row < h && y + row < height_; ++row) {
    const uint8_t *src = pixels + row * stride;
    uint8_t *dst = pixels_->data() + (y + row) * bytesPerRow_ + x * 4;
    for (size_t col = 0; col < w && x + col < width_; ++col, src += 4, dst += 4) {
      uint32_t word;
      std::memcpy(&word, src, 4);
      blendPixel(dst, static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word));
    }
  }
}

bool TRBitmapContext::drawImage(const TRImage &image, size_t x, size_t y, size_t w, size_t h) {
  if (w == 0 || h == 0) return false;
  try {
    VImage in = image.image;
    if (in.interpretation() != VIPS_INTERPRETATION_sRGB) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
    if (in.format() != VIPS_FORMAT_UCHAR) in = in.cast(VIPS_FORMAT_UCHAR);
    if (!in.has_alpha()) in = in.bandjoin_const({255});
    if (in.bands() > 4) in = in.extract_band(0, VImage::option()->set("n", 4));
    double scale = std::min(static_cast<double>(w) / in.width(), static_cast<double>(h) / in.height());
    if (scale != 1.0) {
      // Scale premultiplied, so transparent pixels do not bleed their colour.
      in = in.premultiply().resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)).unpremultiply();
      in = in.cast(VIPS_FORMAT_UCHAR);
    }
    size_t iw = std::min(static_cast<size_t>(in.width()), w), ih = std::min(static_cast<size_t>(in.height()), h);
    size_t ox = x + (w - iw) / 2, oy = y + (h - ih) / 2;
    size_t stride = static_cast<size_t>(in.width()) * 4;
    size_t band = std::max<size_t>(1, kBandBytes / stride);
    for (size_t top = 0; top < ih && oy + top < height_; top += band) {
      size_t rows = std::min(band, ih - top);
      size_t size = 0;
      VImage strip = in.extract_area(0, static_cast<int>(top), in.width(), static_cast<int>(rows));
      std::unique_ptr<uint8_t, decltype(&g_free)> mem(static_cast<uint8_t *>(strip.write_to_memory(&size)), g_free);
      for (size_t row = 0; row < rows && oy + top + row < height_; ++row) {
        const uint8_t *src = mem.get() + row * stride;
        uint8_t *dst = pixels_->data() + (oy + top + row) * bytesPerRow_ + ox * 4;
        for (size_t col = 0; col < iw && ox + col < width_; ++col, src += 4, dst += 4) {
          unsigned a = src[3];
          auto pre = [a](uint8_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
          blendPixel(dst, static_cast<uint8_t>(a), pre(src[0]), pre(src[1]), pre(src[2]));
        }
      }
    }
    return true;
  } catch (const VError &) {
    TRDbg("Drawing failed: %s", trovia::img::takeLibraryError().c_str());
    return false;
  }
}

TRImageRef TRBitmapContext::createImage() const {
  if (!TRMediaInit()) return nullptr;
  try {
    // The bitmap's memory seen as an image: rows of bytesPerRow / 4 pixels,
    // the padding cut off, A R G B reordered to R G B A and the alpha taken
    // out of the colours. Nothing is computed until the image is written.
    VImage argb = VImage::new_from_memory(pixels_->data(), pixels_->size(), static_cast<int>(bytesPerRow_ / 4),
                                          static_cast<int>(height_), 4, VIPS_FORMAT_UCHAR);
    if (bytesPerRow_ / 4 != width_)
      argb = argb.extract_area(0, 0, static_cast<int>(width_), static_cast<int>(height_));
    VImage rgba = argb.extract_band(1, VImage::option()->set("n", 3)).bandjoin(argb.extract_band(0));
    rgba = rgba.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    rgba = rgba.unpremultiply().cast(VIPS_FORMAT_UCHAR);
    return std::make_shared<TRImage>(rgba, pixels_);
  } catch (const VError &) {
    TRDbg("Bitmap image failed: %s", trovia::img::takeLibraryError().c_str());
    return nullptr;
  }
}
