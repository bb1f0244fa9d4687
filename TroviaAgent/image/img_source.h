// Image files opened for reading: the facts of each image from its header,
// and images and thumbnails decoded on demand (img_src.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "image/img_exif.h"
#include "image/img_hdr.h"
#include "core/osx_utl.h"

// A decoded image, ready to be drawn or saved.
class TRImage;
using TRImageRef = std::shared_ptr<const TRImage>;
size_t TRImageGetWidth(const TRImage &image);
size_t TRImageGetHeight(const TRImage &image);

// What the header of one image says about it.
struct TRImageFacts {
  int64_t width = 0;
  int64_t height = 0;
  std::optional<int> depth;           // bits per component as stored
  TRColorModel model = TRColorModel::Unknown;
  bool indexed = false;
  std::optional<int> orientation;     // EXIF-style, where the file has one
  TRPhotoFacts photo;                 // how a photograph was taken, where it says
};

// The name minfo reports for a colour model; null when unknown.
const char *TRColorModelName(TRColorModel model);

// An image file opened for reading: its header is known, pixels are decoded
// only when an image or a thumbnail is asked for.
class TRImageSource {
 public:
  virtual ~TRImageSource() = default;
  // The number of images in the file.
  virtual size_t count() const = 0;
  // The facts of one image, or null when unreadable.
  virtual std::optional<TRImageFacts> facts(size_t index) const = 0;
  // The whole image at its stored size and orientation, or null.
  virtual TRImageRef createImage(size_t index) const = 0;
  // A thumbnail computed from the full image (never one stored in the
  // file, but a HEIF's own thumbnail of the image's shape that is large
  // enough), upright, its longer side at most `maxSide` and never enlarged;
  // null on failure. Decoded images are never cached.
  virtual TRImageRef createThumbnail(size_t index, int32_t maxSide) const = 0;
  // The part of the upright image, scaled so that its longer side is
  // `side` pixels (at most its own: never enlarged), from (x, y) and of
  // w x h pixels of that scale; decoded shrunk where the reader can
  // (a JPEG at 1/2 to 1/8), and no further down the picture than the part
  // ends. Null when the reader cannot, or the part lies outside.
  virtual TRImageRef createRegion(size_t index, int32_t side, int32_t x, int32_t y, int32_t w, int32_t h) const {
    (void)index, (void)side, (void)x, (void)y, (void)w, (void)h;
    return nullptr;
  }
};

// Opens an image file. Null with the error slot set when there is no path,
// no readable file, no reader for its contents, or a header that cannot be
// read.
std::unique_ptr<TRImageSource> TROpenImageSource(const std::string *path, TRErrorObject *error);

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

