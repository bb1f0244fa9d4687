// The one place where the media commands meet the image library: shared
// option sets, opening image files, writing JPEG files and the RGB bitmap
// into which PDF pages and icons are drawn. One operation a file: img_lib
// (starting the library, its messages, the options), img_src (image
// sources and file thumbnails), img_jpeg (the JPEG writer) and img_bitmap
// (the bitmap compositor); img_priv.h is what they share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "osx_utl.h"
#include "tr_value.h"

// A thumbnail request, filled by the scale command: source and target
// paths, then the file type, media type, image or page index, size,
// background colour value and orientation.
struct scale_args {
  std::string spath;
  std::string tpath;
  int32_t ftype = 0;
  int32_t mtype = 0;
  int32_t index = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bcolor = 0;
  int32_t orn = 0;
};

// Keys of the per-image property dictionaries that an image source reports.
inline constexpr const char kTRImagePixelWidth[] = "PixelWidth";
inline constexpr const char kTRImagePixelHeight[] = "PixelHeight";
inline constexpr const char kTRImageDepth[] = "Depth";
inline constexpr const char kTRImageColorModel[] = "ColorModel";
inline constexpr const char kTRImageIsIndexed[] = "IsIndexed";
inline constexpr const char kTRImageOrientation[] = "Orientation";

inline constexpr const char kTRColorModelRGB[] = "RGB";
inline constexpr const char kTRColorModelGray[] = "Gray";
inline constexpr const char kTRColorModelCMYK[] = "CMYK";
inline constexpr const char kTRColorModelLab[] = "Lab";

// The only target type the agent writes.
inline constexpr const char kTRTypeJPEG[] = "public.jpeg";

// How images are read: decoded images are never cached and never come in
// a floating-point format; thumbnails are always computed from the full
// image (never taken from one stored in the file) and turned upright, their
// longer side at most `thumbnailMaxPixelSize`, set before each thumbnail.
struct TRImageSourceOptions {
  std::optional<int32_t> thumbnailMaxPixelSize;
};

// An opaque RGB colour, each component 0 to 1.
struct TRColor {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

// How JPEG files are written: quality 0.65 always.
struct TRImageTargetOptions {
  double lossyCompressionQuality = 0.65;
};

TRImageSourceOptions &TRGetImageSourceOptions();
const TRImageTargetOptions &TRGetImageTargetOptions();
void TRSetImageSourceThumbSize(int32_t size);

// A colour value: negative means none; otherwise 0xRRGGBB, higher bits ignored.
std::optional<TRColor> TRColorFromValue(int32_t value);

// A decoded image, ready to be drawn or saved.
class TRImage;
using TRImageRef = std::shared_ptr<const TRImage>;
size_t TRImageGetWidth(const TRImage &image);
size_t TRImageGetHeight(const TRImage &image);

// An image file opened for reading: its header is known, pixels are decoded
// only when an image or a thumbnail is asked for.
class TRImageSource {
 public:
  virtual ~TRImageSource() = default;
  // The number of images in the file.
  virtual size_t count() const = 0;
  // The properties of one image (keys kTRImage...), or null when unreadable.
  virtual std::optional<TRValue> properties(size_t index) const = 0;
  // The whole image at its stored size and orientation, or null.
  virtual TRImageRef createImage(size_t index) const = 0;
  // A thumbnail by the shared source options, or null.
  virtual TRImageRef createThumbnail(size_t index) const = 0;
};

// Opens an image file. Null with the error slot set when there is no path,
// no readable file, no reader for its contents, or a header that cannot be
// read.
std::unique_ptr<TRImageSource> TROpenImageSource(const std::string *path, TRErrorObject *error);

// Writes `image` to `path` as JPEG, flattening transparency onto `bcolor`
// (a colour value; white when negative, the colour a transparent area shows
// on a page or a web view). The file appears at `path` only when it is
// complete.
bool TRSaveImage(const TRImage &image, const std::string *path, const char *type, int32_t bcolor,
                 TRErrorObject *error);

// A thumbnail of any image file (the library's own reader, first image,
// upright), fitted inside `maxWidth` x `maxHeight`, never enlarged; null on
// failure. Used for content thumbnails and icon files. Large results are
// left undecoded until they are drawn, so that a picture of the size of
// the bitmap it is drawn into is never held twice.
TRImageRef TRCreateThumbnailFromFile(const std::string &path, int32_t maxWidth, int32_t maxHeight);
// The same of a file already opened (and checked) by the caller.
class TRRegularFile;
TRImageRef TRCreateThumbnailFromOpenFile(std::shared_ptr<const TRRegularFile> file, int32_t maxWidth,
                                         int32_t maxHeight);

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

// Null when either side is 0 or the bitmap would be unreasonably large.
std::unique_ptr<TRBitmapContext> TRCreateBitmapContext(size_t width, size_t height);

// Starts the image library once, on the first media request. False when it
// cannot start.
bool TRMediaInit();

// Image file name suffixes (".jpg") per readable format of the library, in
// its loaders' order.
std::vector<std::vector<std::string>> TRImageReaderSuffixes();
