// Image sources: an image file opened for reading, its facts from the
// header, and its images and thumbnails decoded on demand; and thumbnails
// of any picture file for icons and content thumbnails.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string_view>

#include "image/img_budget.h"
#include "image/img_hdr.h"
#include "image/img_priv.h"
#include "image/img_lib.h"
#include "image/img_raw.h"
#include "image/img_source.h"
#include "core/reg_file.h"
#include "trovia/trlog.h"

using trovia::img::DecodeShape;
using trovia::img::kMaxDecodePixels;
using trovia::img::takeLibraryError;
using trovia::img::withoutFloat;
using vips::VError;
using vips::VImage;

namespace {

// Images up to this many pixels are scaled whole rather than shrunk while
// they load.
constexpr double kSmallImagePixels = 4.0 * 1024 * 1024;

using SharedFile = std::shared_ptr<const TRRegularFile>;

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Reading through a file descriptor for the header readers.
TRByteReader fileReader(int fd) {
  return [fd](uint64_t offset, void *buf, size_t n) {
    if (offset > static_cast<uint64_t>(INT64_MAX) - n) return false;
    ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    return got >= 0 && static_cast<size_t>(got) == n;
  };
}

int depthOf(const VImage &image) {
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR: return 8;
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return 16;
    case VIPS_FORMAT_UINT:
    case VIPS_FORMAT_INT:
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_COMPLEX: return 32;
    case VIPS_FORMAT_DOUBLE:
    case VIPS_FORMAT_DPCOMPLEX: return 64;
    default: return 0;
  }
}

TRColorModel colorModelOf(const VImage &image) {
  switch (image.interpretation()) {
    case VIPS_INTERPRETATION_B_W:
    case VIPS_INTERPRETATION_GREY16: return TRColorModel::Gray;
    case VIPS_INTERPRETATION_sRGB:
    case VIPS_INTERPRETATION_RGB:
    case VIPS_INTERPRETATION_RGB16:
    case VIPS_INTERPRETATION_scRGB: return TRColorModel::RGB;
    case VIPS_INTERPRETATION_CMYK: return TRColorModel::CMYK;
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS: return TRColorModel::Lab;
    default: break;
  }
  int bands = image.bands();
  if (bands == 1 || bands == 2) return TRColorModel::Gray;
  if (bands == 3 || bands == 4) return TRColorModel::RGB;
  return TRColorModel::Unknown;
}

double pixelBytes(const VImage &image) {
  return static_cast<double>(image.bands()) * static_cast<double>(vips_format_sizeof(image.format()));
}

bool isProgressive(const VImage &image) {
  return image.get_typeof("interlaced") != 0 && image.get_int("interlaced") != 0;
}

// Whether decoding `image` (page `page` of `file`, read by `loader`) for a
// thumbnail of longest side `box` (0: the whole image) stays in the budget.
bool withinBudget(const TRRegularFile &file, std::string_view loader, const VImage &image, int pageHeight,
                  size_t page, int box) {
  DecodeShape shape{loader, static_cast<double>(image.width()), static_cast<double>(pageHeight), pixelBytes(image),
                    box, loader == "jpegload" && isProgressive(image)};
  trovia::img::DecodeCost cost = trovia::img::decodeCost(shape, fileReader(file.fd()), page);
  if (trovia::img::affordable(cost, static_cast<uint64_t>(file.status().st_size))) return true;
  TRDbg("Decode refused: %.0f MB held, %.0f megapixels for a file of %lld bytes", cost.heldBytes / 1048576.0,
        cost.decodedPixels / 1e6, static_cast<long long>(file.status().st_size));
  return false;
}

// Runs a loader by its nickname ("jpegload") on a file; the header is read
// now, pixels when first used.
VImage loadWith(const std::string &loader, const std::string &path, vips::VOption *options) {
  VImage out;
  options->set("filename", path.c_str())->set("out", &out);
  VImage::call(loader.c_str(), options);
  return out;
}

// The loader for the most common formats, by their signatures; empty when
// the library has to find it.
std::string loaderBySignature(const uint8_t *h, size_t n) {
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "jpegload";
  if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return "pngload";
  if (n >= 6 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)) return "gifload";
  if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return "webpload";
  if (n >= 4 && (std::memcmp(h, "II*\0", 4) == 0 || std::memcmp(h, "MM\0*", 4) == 0)) return "tiffload";
  // An AVIF image sequence: the library's finder does not take its brand,
  // yet its reader decodes the sequence's still picture, its first frame.
  if (n >= 12 && std::memcmp(h + 4, "ftypavis", 8) == 0) return "heifload";
  return {};
}

// Loaders that take a page (image) index.
bool loaderHasPages(std::string_view loader) {
  return loader == "gifload" || loader == "webpload" || loader == "tiffload" || loader == "heifload" ||
         loader == "magickload";
}

bool isHeifLoader(std::string_view loader) { return loader.starts_with("heifload"); }

std::string_view loaderOf(const VImage &image) {
  return image.get_typeof(VIPS_META_LOADER) != 0 ? image.get_string(VIPS_META_LOADER) : "";
}

// TGA files carry no signature: their header is trusted under their own
// suffixes only.
bool hasTgaSuffix(const std::string &path) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
  std::string suffix = path.substr(dot + 1);
  std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
  return suffix == "tga" || suffix == "icb" || suffix == "vda" || suffix == "vst";
}

// Formats whose reader decodes the whole image to report its header: their
// facts come from the header readers, and the reader runs only to decode.
std::optional<TRHeaderFacts> headerFacts(TRContainer &container, const TRByteReader &read, const std::string &path) {
  // A true-colour TGA begins like a cursor file (0 0 2 0): the suffix
  // decides first.
  if (hasTgaSuffix(path)) {
    if (auto facts = TRTgaFacts(read)) {
      container = TRContainer::TGA;
      return facts;
    }
  }
  switch (container) {
    case TRContainer::BMP: return TRBmpFacts(read);
    case TRContainer::PSD: return TRPsdFacts(read);
    case TRContainer::PCX: return TRPcxFacts(read);
    default: return std::nullopt;
  }
}

// The step (1, 2, 4 or 8) by which a JPEG of stored sides `width` x
// `height` may be decoded smaller for a thumbnail fitted inside w x h,
// whichever way up it is shown: the largest that leaves the decoded picture
// larger than the thumbnail by a pixel at least on both sides (so that the
// decoder's rounding of its sides cannot make the thumbnail smaller).
// Decoding at 1/2 to 1/8 costs little more than reading the file's coded
// data; the library's own choice stops a step earlier, which makes a
// 256-pixel thumbnail of a 1600x1200 photo cost a fifth more.
int jpegShrink(int width, int height, int w, int h) {
  if (width <= 0 || height <= 0 || w <= 0 || h <= 0) return 1;
  double scale = std::max(std::min(static_cast<double>(w) / width, static_cast<double>(h) / height),
                          std::min(static_cast<double>(w) / height, static_cast<double>(h) / width));
  auto fits = [&](int shrink) {
    return static_cast<double>(width) / shrink >= width * scale + 1 &&
           static_cast<double>(height) / shrink >= height * scale + 1;
  };
  int shrink = 1;
  while (shrink < 8 && fits(shrink * 2)) shrink *= 2;
  return shrink;
}

// Whether a HEIF's own thumbnail `embedded` of a picture of sides
// `width` x `height` may stand for it in a thumbnail fitted inside w x h:
// a smaller picture (the loader gives the main one when there is none) of
// the same shape, within a pixel of rounding either way, that covers the
// fitted size.
bool embeddedThumbnailFits(const VImage &embedded, int width, int height, int w, int h) {
  int ew = embedded.width(), eh = embedded.height();
  if (width <= 0 || height <= 0 || ew >= width || eh >= height) return false;
  double scale = std::min({static_cast<double>(w) / width, static_cast<double>(h) / height, 1.0});
  if (ew < width * scale || eh < height * scale) return false;
  return std::abs(static_cast<double>(ew) * height / width - eh) <= 1.0;
}

// A thumbnail fitted inside w x h of the picture at `path` of stored sides
// `width` x `height` (0 when unknown), read by `loader` (or the library's
// choice when empty). A JPEG is decoded at a reduced size first (see
// jpegShrink); the library's thumbnail then scales the rest and minds the
// colour profile and the orientation as it does for a file. A HEIF file's
// own thumbnail (a picture coded beside the main one, as cameras and
// phones write it) is decoded instead of the main picture when it is large
// enough and of the same shape (ten times faster for a phone's photo);
// else the main picture is scaled.
VImage fittedThumbnail(const std::string &path, std::string_view loader, int width, int height, int w, int h,
                       bool rotate) {
  auto options = [&]() {
    return VImage::option()->set("height", h)->set("size", VIPS_SIZE_BOTH)->set("no_rotate", !rotate);
  };
  if (isHeifLoader(loader)) {
    VImage embedded = loadWith("heifload", path, VImage::option()->set("thumbnail", true)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    if (embeddedThumbnailFits(embedded, width, height, w, h)) return embedded.thumbnail_image(w, options());
    VImage full = loadWith("heifload", path, VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    return full.thumbnail_image(w, options());
  }
  if (int shrink = loader == "jpegload" ? jpegShrink(width, height, w, h) : 1; shrink > 1) {
    VImage smaller = loadWith("jpegload", path, VImage::option()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)->set("shrink", shrink));
    return smaller.thumbnail_image(w, options());
  }
  return VImage::thumbnail(path.c_str(), w, options()->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
}

class VipsImageSource final : public TRImageSource {
 public:
  VipsImageSource(SharedFile file, std::optional<VImage> header, std::string loader, size_t count,
                  TRContainer container, std::optional<std::vector<TRIcoEntry>> ico,
                  std::optional<TRHeaderFacts> facts)
      : file_(std::move(file)), header_(std::move(header)), loader_(std::move(loader)), count_(count),
        container_(container), ico_(std::move(ico)), facts_(facts) {}

  size_t count() const override { return count_; }

  // The facts of image `index`; a DNG's first image reports the sides of
  // the raw picture it is rendered from, not those of its preview.
  std::optional<TRImageFacts> facts(size_t index) const override {
    std::optional<TRImageFacts> f = decodedFacts(index);
    if (f && index == 0 && container_ == TRContainer::TIFF) {
      if (std::optional<TRSides> raw = TRDngRawSides(fileReader(file_->fd()))) {
        f->width = raw->width;
        f->height = raw->height;
      }
    }
    return f;
  }

  // The facts of image `index` as its reader decodes it.
  std::optional<TRImageFacts> decodedFacts(size_t index) const {
    if (index >= count_) return std::nullopt;
    TRImageFacts f;
    if (ico_) {
      // ICO images: the directory says it all, without decoding any image.
      const TRIcoEntry &e = (*ico_)[index];
      f.width = e.width;
      f.height = e.height;
      f.depth = 8;
      f.model = TRColorModel::RGB;
      f.indexed = e.indexed;
      return f;
    }
    if (facts_) {
      f.width = facts_->width;
      f.height = facts_->height;
      if (facts_->depth) f.depth = facts_->depth;
      f.model = facts_->model;
      f.indexed = facts_->indexed;
      return f;
    }
    std::optional<VImage> page = header_;
    if (index > 0 || !page) page = openPage(index);
    if (!page) return std::nullopt;
    const VImage &image = *page;
    f.width = image.width();
    f.height = pageHeight(image);
    if (int depth = storedDepth(index).value_or(depthOf(image))) f.depth = depth;
    f.model = colorModelOf(image);
    f.indexed = isIndexed(image, index);
    if (trustsOrientation() && image.get_typeof(VIPS_META_ORIENTATION) != 0)
      f.orientation = image.get_int(VIPS_META_ORIENTATION);
    f.photo = TRReadPhotoFacts(image.get_image());
    return f;
  }

  TRImageRef createImage(size_t index) const override {
    try {
      auto page = openPage(index);
      if (!page || tooLarge(*page) || !affordable(*page, index, 0)) return nullptr;
      // Decode now, so that a damaged file fails here and not in the writer.
      return std::make_shared<TRImage>(withoutFloat(*page).copy_memory());
    } catch (const VError &) {
      TRDbg("Image decode failed: %s", takeLibraryError().c_str());
      return nullptr;
    }
  }

  TRImageRef createThumbnail(size_t index, int32_t maxSide) const override {
    try {
      // Sized from the image the reader decodes (a DNG's preview).
      auto f = decodedFacts(index);
      if (!f) return nullptr;
      // Sides beyond 32 bits count as unknown, as they always have.
      double w = f->width <= INT32_MAX ? static_cast<double>(f->width) : 0;
      double h = f->height <= INT32_MAX ? static_cast<double>(f->height) : 0;
      // What the decode costs at the thumbnail's size decides, not the full
      // size: a 20000 x 20000 JPEG decodes at 1/8, a PNG streams its rows.
      if (w <= 0 || h <= 0) return nullptr;
      // The box is never larger than the image, so nothing is enlarged; the
      // library's own "down only" mode is not used (JPEG 2000 gets it wrong).
      int longest = static_cast<int>(std::max(w, h));
      int box = std::min(maxSide, longest);
      if (box < 1) return nullptr;
      if (!affordableThumbnail(index, box)) return nullptr;
      VImage thumb;
      if (count_ == 1 && !ico_ && loader_ != "magickload") {
        // One image: shrink while decoding (JPEG decodes at 1/2 to 1/8 size).
        thumb = fittedThumbnail(file_->readPath(), loader_, static_cast<int>(w), static_cast<int>(h), box, box, rotates());
      } else {
        // Several images: open exactly that one, as a multi-page file whose
        // pages halve in size would otherwise be taken for a pyramid.
        auto page = openPage(index);
        if (!page) return nullptr;
        thumb = page->thumbnail_image(
            box, VImage::option()->set("height", box)->set("size", VIPS_SIZE_BOTH)->set("no_rotate", !rotates()));
      }
      return std::make_shared<TRImage>(withoutFloat(thumb).copy_memory());
    } catch (const VError &) {
      TRDbg("Thumbnail failed: %s", takeLibraryError().c_str());
      return nullptr;
    }
  }

  TRImageRef createRegion(size_t index, int32_t side, int32_t x, int32_t y, int32_t w, int32_t h) const override {
    try {
      auto f = decodedFacts(index);
      if (!f || f->width <= 0 || f->height <= 0 || f->width > INT32_MAX || f->height > INT32_MAX) return nullptr;
      if (ico_ || facts_ || loader_ == "magickload" || loader_ == "svgload") return nullptr;
      int orientation = rotates() ? f->orientation.value_or(1) : 1;
      if (orientation < 1 || orientation > 8) orientation = 1;
      const double ws = static_cast<double>(f->width), hs = static_cast<double>(f->height);
      bool turned = orientation >= 5;
      double uw = turned ? hs : ws, uh = turned ? ws : hs;  // upright
      if (side > std::max(uw, uh)) return nullptr;
      double k = side / std::max(uw, uh);
      double sw = std::round(uw * k), sh = std::round(uh * k);  // the whole at that scale
      if (x >= sw || y >= sh) return nullptr;
      int outW = static_cast<int>(std::min<double>(w, sw - x)), outH = static_cast<int>(std::min<double>(h, sh - y));
      // The part in the upright picture's own pixels, then where that lies
      // in the picture as stored.
      double u0 = x / k, v0 = y / k, u1 = (x + outW) / k, v1 = (y + outH) / k;
      auto stored = [&](double u, double v) -> std::pair<double, double> {
        switch (orientation) {
          case 2: return {ws - u, v};
          case 3: return {ws - u, hs - v};
          case 4: return {u, hs - v};
          case 5: return {v, u};
          case 6: return {v, hs - u};
          case 7: return {ws - v, hs - u};
          case 8: return {ws - v, u};
          default: return {u, v};
        }
      };
      auto [ax, ay] = stored(u0, v0);
      auto [bx, by] = stored(u1, v1);
      double sx0 = std::min(ax, bx), sx1 = std::max(ax, bx), sy0 = std::min(ay, by), sy1 = std::max(ay, by);
      // A JPEG is decoded shrunk by the largest step that keeps the scale.
      int shrink = 1;
      if (loader_ == "jpegload")
        while (shrink < 8 && 1.0 / (shrink * 2) >= k) shrink *= 2;
      if (!affordableThumbnail(index, static_cast<int>(std::max(uw, uh) / shrink))) return nullptr;
      auto *o = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
      if (loaderHasPages(loader_)) o->set("page", static_cast<int>(index));
      if (shrink > 1) o->set("shrink", shrink);
      VImage loaded = loadWith(loader_, file_->readPath(), o);
      int lh = pageHeight(loaded);
      double fx = loaded.width() / ws, fy = lh / hs;
      int lx0 = std::clamp(static_cast<int>(std::floor(sx0 * fx)), 0, loaded.width() - 1);
      int ly0 = std::clamp(static_cast<int>(std::floor(sy0 * fy)), 0, lh - 1);
      int lx1 = std::clamp(static_cast<int>(std::ceil(sx1 * fx)), lx0 + 1, loaded.width());
      int ly1 = std::clamp(static_cast<int>(std::ceil(sy1 * fy)), ly0 + 1, lh);
      VImage part = loaded.extract_area(lx0, ly0, lx1 - lx0, ly1 - ly0);
      // To the part's pixels at the scale asked for, as stored.
      int pw = turned ? outH : outW, ph = turned ? outW : outH;
      part = part.resize(static_cast<double>(pw) / part.width(),
                         VImage::option()->set("vscale", static_cast<double>(ph) / part.height()));
      if (part.width() != pw || part.height() != ph)
        part = part.embed(0, 0, pw, ph, VImage::option()->set("extend", VIPS_EXTEND_COPY));
      part = withoutFloat(part).copy_memory();
      if (orientation != 1) {
        part.set(VIPS_META_ORIENTATION, orientation);
        part = part.autorot();
      }
      return std::make_shared<TRImage>(part);
    } catch (const VError &) {
      TRDbg("Region failed: %s", takeLibraryError().c_str());
      return nullptr;
    }
  }

 private:
  std::optional<VImage> openPage(size_t index) const {
    try {
      auto *o = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
      if (loaderHasPages(loader_)) o->set("page", static_cast<int>(index));
      return loadWith(loader_, file_->readPath(), o);
    } catch (const VError &) {
      TRDbg("Image open failed: %s", takeLibraryError().c_str());
      return std::nullopt;
    }
  }

  // Whether image `index` may be decoded for a thumbnail of `box`. The
  // header readers' formats (BMP, PSD, PCX, TGA) go through the ImageMagick
  // reader, which holds 16-bit channels.
  bool affordableThumbnail(size_t index, int box) const {
    if (facts_) {
      DecodeShape shape{loader_, static_cast<double>(facts_->width), static_cast<double>(facts_->height), 8, box};
      return trovia::img::affordable(trovia::img::decodeCost(shape, fileReader(file_->fd()), index),
                                     static_cast<uint64_t>(file_->status().st_size));
    }
    std::optional<VImage> page = header_;
    if (index > 0 || !page) page = openPage(index);
    return page && affordable(*page, index, box);
  }

  bool affordable(const VImage &page, size_t index, int box) const {
    return withinBudget(*file_, loader_, page, pageHeight(page), index, box);
  }

  bool tooLarge(const VImage &image) const {
    return static_cast<double>(image.width()) * pageHeight(image) > kMaxDecodePixels;
  }

  int pageHeight(const VImage &image) const {
    return image.get_typeof(VIPS_META_PAGE_HEIGHT) != 0 ? image.get_int(VIPS_META_PAGE_HEIGHT) : image.height();
  }

  // The ImageMagick loader reports wrong orientations (TGA, for one).
  bool trustsOrientation() const { return loader_ != "magickload"; }
  bool rotates() const { return trustsOrientation(); }

  // The depth as the file stores it, where the library widens it (it reads
  // 1-, 2- and 4-bit samples as 8-bit ones).
  std::optional<int> storedDepth(size_t index) const {
    if (container_ == TRContainer::PNG) return TRPngDepth(fileReader(file_->fd()));
    if (container_ == TRContainer::TIFF) return TRTiffDepth(fileReader(file_->fd()), index);
    return std::nullopt;
  }

  bool isIndexed(const VImage &image, size_t index) const {
    if (image.get_typeof("palette-bit-depth") != 0) return true;
    TRByteReader read = fileReader(file_->fd());
    std::optional<bool> indexed;
    if (container_ == TRContainer::BMP) indexed = TRBmpIsIndexed(read);
    if (container_ == TRContainer::TIFF) indexed = TRTiffIsIndexed(read, index);
    return indexed.value_or(false);
  }

  SharedFile file_;
  std::optional<VImage> header_;
  std::string loader_;
  size_t count_;
  TRContainer container_;
  std::optional<std::vector<TRIcoEntry>> ico_;
  std::optional<TRHeaderFacts> facts_;
};

size_t imageCount(const VImage &header, std::string_view loader) {
  // Only these loaders count images with n-pages: JPEG 2000 counts
  // resolution levels there, and the ImageMagick loader counts PSD layers.
  if (loader == "gifload" || loader == "webpload" || loader == "tiffload" || loader == "heifload") {
    if (header.get_typeof(VIPS_META_N_PAGES) != 0) {
      int n = header.get_int(VIPS_META_N_PAGES);
      if (n > 0) return static_cast<size_t>(n);
    }
  }
  return 1;
}

}  // namespace

const char *TRColorModelName(TRColorModel model) {
  switch (model) {
    case TRColorModel::Gray: return "Gray";
    case TRColorModel::RGB: return "RGB";
    case TRColorModel::CMYK: return "CMYK";
    case TRColorModel::Lab: return "Lab";
    default: return nullptr;
  }
}

std::unique_ptr<TRImageSource> TROpenImageSource(const std::string *path, TRErrorObject *error) {
  if (!path || path->empty() || !TRCreateURL(path, false)) {
    TRSetError(error, "Unable to create file url for: %s", path ? path->c_str() : "(null)");
    return nullptr;
  }
  std::optional<TRRegularFile> opened = TRRegularFile::open(*path);
  if (!opened || !TRMediaInit()) {
    TRSetError(error, "CGImageSourceCreateWithURL() return NULL");
    return nullptr;
  }
  auto file = std::make_shared<const TRRegularFile>(std::move(*opened));
  if (TRIsCameraRaw(*file, *path)) return TROpenRawSource(std::move(file), error);
  TRByteReader read = fileReader(file->fd());
  uint8_t head[16] = {};
  ssize_t got = pread(file->fd(), head, sizeof head, 0);
  size_t headSize = got > 0 ? static_cast<size_t>(got) : 0;
  TRContainer container = TRSniffContainer(head, headSize);
  std::optional<TRHeaderFacts> facts = headerFacts(container, read, *path);
  // The common formats are known by their first bytes; asking the library
  // to find the reader costs more than reading the header itself.
  std::string loader = facts ? "magickload" : loaderBySignature(head, headSize);
  if (loader.empty()) {
    const char *found = vips_foreign_find_load(file->readPath().c_str());
    const char *nickname = found ? vips_nickname_find(g_type_from_name(found)) : nullptr;
    if (!nickname) {
      vips_error_clear();
      TRSetError(error, "Unknown image type");
      return nullptr;
    }
    loader = nickname;
  }
  std::optional<std::vector<TRIcoEntry>> ico;
  if (container == TRContainer::ICO) {
    ico = TRIcoEntries(read);
    if (!ico) {
      TRSetError(error, file->status().st_size < 6 + 16 ? "Unexpected image EOF" : "Invalid image data");
      return nullptr;
    }
  }
  if (facts) return std::make_unique<VipsImageSource>(file, std::nullopt, loader, 1, container, std::nullopt, facts);
  // An icon file's directory says everything minfo needs: its reader (which
  // decodes every image to open the file) runs only for a thumbnail.
  if (ico) return std::make_unique<VipsImageSource>(file, std::nullopt, loader, ico->size(), container, ico, std::nullopt);
  trovia::img::clearLibraryWarning();
  try {
    VImage header = loadWith(loader, file->readPath(),
                             VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    size_t count = ico ? ico->size() : imageCount(header, loader);
    return std::make_unique<VipsImageSource>(file, std::move(header), std::move(loader), count, container,
                                             std::move(ico), std::nullopt);
  } catch (const VError &) {
    // The reader knows the format but not this file: a file that ends too
    // early is an EOF, anything else is invalid data.
    std::string text = takeLibraryError() + "\n" + trovia::img::lastLibraryWarning();
    TRDbg("Image header failed: %s", text.c_str());
    bool eof = contains(text, "EOF") || contains(text, "premature") || contains(text, "runcated") ||
               contains(text, "end of") || contains(text, "short read") || contains(text, "too short") ||
               contains(text, "nexpected end") || contains(text, "not enough data");
    TRSetError(error, eof ? "Unexpected image EOF" : "Invalid image data");
    return nullptr;
  }
}

TRImageRef TRCreateThumbnailFromFile(const std::string &path, int32_t maxWidth, int32_t maxHeight) {
  std::optional<TRRegularFile> opened = TRRegularFile::open(path);
  if (!opened) return nullptr;
  return TRCreateThumbnailFromOpenFile(std::make_shared<const TRRegularFile>(std::move(*opened)), maxWidth, maxHeight);
}

TRImageRef TRCreateThumbnailFromOpenFile(std::shared_ptr<const TRRegularFile> file, int32_t maxWidth,
                                         int32_t maxHeight) {
  if (!file || maxWidth <= 0 || maxHeight <= 0 || !TRMediaInit()) return nullptr;
  const std::string &path = file->readPath();
  try {
    VImage header = VImage::new_from_file(file->readPath().c_str());
    int w = header.width(), h = header.height();
    // Fit inside the box without enlarging; vector images (SVG) are drawn
    // at the box size directly.
    std::string_view loader = loaderOf(header);
    bool vector = loader == "svgload";
    int bw = vector ? maxWidth : std::min(maxWidth, w);
    int bh = vector ? maxHeight : std::min(maxHeight, h);
    if (!withinBudget(*file, loader, header, h, 0, std::max(bw, bh))) return nullptr;
    if (!vector && static_cast<double>(w) * h <= kSmallImagePixels) {
      // Small pictures (icons, thumbnails of thumbnailers) decode faster
      // whole and scaled once than through the shrink-on-load machinery.
      VImage image = withoutFloat(header).copy_memory();
      double scale = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
      if (scale < 1.0) {
        bool alpha = image.has_alpha();
        if (alpha) image = image.premultiply();
        image = image.resize(scale);
        if (alpha) image = image.unpremultiply();
        image = withoutFloat(image.cast(header.format()));
      }
      return std::make_shared<TRImage>(image.copy_memory());
    }
    // Large results stay lazy: the bitmap they are drawn into pulls them a
    // band at a time, reading the file through the handle kept with them.
    VImage thumb = fittedThumbnail(file->readPath(), loader, w, h, bw, bh, true);
    return std::make_shared<TRImage>(withoutFloat(thumb), file);
  } catch (const VError &) {
    TRDbg("Thumbnail of %s failed: %s", path.c_str(), takeLibraryError().c_str());
    return nullptr;
  }
}
