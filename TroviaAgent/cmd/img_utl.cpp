/*
 * Opens, decodes, scales, draws and saves images on top of libvips. TROpenImageSource checks the
 * file, picks a loader and returns a VipsImageSource, which keeps the header and decodes when an
 * image or thumbnail is asked for; the resulting TRImage can go to TRSaveImage or into a
 * TRBitmapContext. TRMediaInit has to succeed before the library is used, so functions that may be
 * the first to need it call it. Thumbnail size and background colour travel through process-wide
 * option objects. Library failures arrive as VError exceptions and end here as null, false or an
 * error text.
 */
#include "img_utl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vips/vips8>

#include "img_hdr.h"
#include "trovia/trlog.h"

using vips::VError;
using vips::VImage;

// VImage is a reference-counted handle, so wrapping or copying it does not copy pixels.
class TRImage {
 public:
  explicit TRImage(VImage image) : image(std::move(image)) {}
  VImage image;
};

size_t TRImageGetWidth(const TRImage &image) { return static_cast<size_t>(image.image.width()); }
size_t TRImageGetHeight(const TRImage &image) { return static_cast<size_t>(image.image.height()); }

namespace {

// Decoding more pixels than this is refused: a small file claiming a huge
// size must not cost minutes or gigabytes. 2^28 is 16384 x 16384.
constexpr double kMaxDecodePixels = 268435456.0;
// Images up to this many pixels are scaled whole rather than shrunk while
// they load.
constexpr double kSmallImagePixels = 4.0 * 1024 * 1024;
// Largest bitmap the agent draws into (4 bytes a pixel).
constexpr size_t kMaxBitmapPixels = size_t{1} << 26;

// The last warning of the image library: some readers report why a header
// failed only as a warning.
std::string lastLibraryWarning;

// Library messages are diagnostics: they go to the log (standard error),
// never to standard output, which carries only replies.
void logLibraryMessage(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
    TRErr("%s: %s", domain ? domain : "", message);
  else
    TRDbg("%s: %s", domain ? domain : "", message);
  // The latest warning replaces the one before. TROpenImageSource clears it before loading and
  // reads it after a failure.
  if (level & G_LOG_LEVEL_WARNING) lastLibraryWarning = message ? message : "";
}

// The library appends its messages to one shared buffer. Taking the text also empties the buffer,
// so that a failure is not reported again with the next one; the copy has to come before the
// clear.
std::string takeLibraryError() {
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Reading through a file descriptor for the header readers.
TRByteReader fileReader(int fd) {
  return [fd](uint64_t offset, void *buf, size_t n) {
    // Written as a subtraction because offset + n could wrap. It also keeps the offset within what
    // a signed 64-bit off_t can hold.
    if (offset > static_cast<uint64_t>(INT64_MAX) - n) return false;
    // pread leaves the file position alone, so several readers can share the descriptor. A short
    // read counts as a failure, as TRByteReader promises.
    ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    return got >= 0 && static_cast<size_t>(got) == n;
  };
}

// Closes the descriptor on whichever path a function returns. release() hands it on and leaves -1,
// so the destructor then does nothing.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Bits per band, not per pixel: 8-bit RGB gives 8. A format not listed gives 0, which makes
// properties() leave the depth out.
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

const char *colorModelOf(const VImage &image) {
  switch (image.interpretation()) {
    case VIPS_INTERPRETATION_B_W:
    case VIPS_INTERPRETATION_GREY16: return kTRColorModelGray;
    case VIPS_INTERPRETATION_sRGB:
    case VIPS_INTERPRETATION_RGB:
    case VIPS_INTERPRETATION_RGB16:
    case VIPS_INTERPRETATION_scRGB: return kTRColorModelRGB;
    case VIPS_INTERPRETATION_CMYK: return kTRColorModelCMYK;
    case VIPS_INTERPRETATION_LAB:
    case VIPS_INTERPRETATION_LABQ:
    case VIPS_INTERPRETATION_LABS: return kTRColorModelLab;
    default: break;
  }
  // Interpretations that name no model are judged by band count, where 2 and 4 stand for grey and
  // RGB with alpha. With five or more bands the model is left out of the properties.
  int bands = image.bands();
  if (bands == 1 || bands == 2) return kTRColorModelGray;
  if (bands == 3 || bands == 4) return kTRColorModelRGB;
  return nullptr;
}

// Converts any decoded image to 8-bit sRGB or grey that a JPEG can hold,
// flattening transparency onto `background`.
VImage toJpegReady(VImage image, const TRColor &background) {
  bool grey = image.interpretation() == VIPS_INTERPRETATION_B_W ||
              image.interpretation() == VIPS_INTERPRETATION_GREY16 ||
              (image.bands() <= 2 && image.interpretation() == VIPS_INTERPRETATION_MULTIBAND);
  bool greyBackground = background.red == background.green && background.green == background.blue;
  // One grey band cannot hold a coloured background: a transparent grey image on red must become
  // sRGB, while on white it can stay grey.
  if (image.has_alpha() && grey && !greyBackground) grey = false;
  VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (image.interpretation() != target) image = image.colourspace(target);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.has_alpha()) {
    // flatten wants one background value per colour band, on the 0 to 255 scale of the 8-bit
    // image, so 1.0 becomes 255.
    std::vector<double> bg;
    if (grey)
      bg = {std::round(background.red * 255.0)};
    else
      bg = {std::round(background.red * 255.0), std::round(background.green * 255.0),
            std::round(background.blue * 255.0)};
    image = image.flatten(VImage::option()->set("background", bg));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  }
  int keep = grey ? 1 : 3;
  if (image.bands() > keep) image = image.extract_band(0, VImage::option()->set("n", keep));
  return image;
}

// Integer pixels only: floating-point images (HDR, EXR, FITS) become 8-bit.
VImage withoutFloat(VImage image) {
  switch (image.format()) {
    case VIPS_FORMAT_UCHAR:
    case VIPS_FORMAT_CHAR:
    case VIPS_FORMAT_USHORT:
    case VIPS_FORMAT_SHORT: return image;
    default: break;
  }
  // Float Lab goes to its 16-bit integer form, not to 8 bits.
  if (image.interpretation() == VIPS_INTERPRETATION_LAB) return image.colourspace(VIPS_INTERPRETATION_LABS);
  // scRGB keeps its normal range between 0 and 1, so a plain cast would crush it to those two
  // values; the colour conversion rescales it.
  if (image.interpretation() == VIPS_INTERPRETATION_scRGB || image.interpretation() == VIPS_INTERPRETATION_XYZ)
    return image.colourspace(VIPS_INTERPRETATION_sRGB);
  return image.cast(VIPS_FORMAT_UCHAR);
}

// Runs a loader by its nickname ("jpegload") on a file; the header is read
// now, pixels when first used.
VImage loadWith(const std::string &loader, const std::string &path, vips::VOption *options) {
  // The call consumes the option list, so each load needs a fresh one. A failure is thrown as
  // VError.
  VImage out;
  options->set("filename", path.c_str())->set("out", &out);
  VImage::call(loader.c_str(), options);
  return out;
}

// The loader for the most common formats, by their signatures; empty when
// the library has to find it.
std::string loaderBySignature(const uint8_t *h, size_t n) {
  // Each length test comes first, so a short file is not compared beyond the bytes that were read.
  // TIFF needs memcmp because its signature holds a zero byte. BigTIFF has 43 in place of 42 and
  // is left to the library's own search.
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "jpegload";
  if (n >= 8 && std::memcmp(h, "\x89PNG\r\n\x1a\n", 8) == 0) return "pngload";
  if (n >= 6 && (std::memcmp(h, "GIF87a", 6) == 0 || std::memcmp(h, "GIF89a", 6) == 0)) return "gifload";
  if (n >= 12 && std::memcmp(h, "RIFF", 4) == 0 && std::memcmp(h + 8, "WEBP", 4) == 0) return "webpload";
  if (n >= 4 && (std::memcmp(h, "II*\0", 4) == 0 || std::memcmp(h, "MM\0*", 4) == 0)) return "tiffload";
  return {};
}

// Loaders that take a page (image) index.
bool loaderHasPages(std::string_view loader) {
  // magickload is listed although imageCount ignores its page count: the images of an ICO file are
  // counted from the directory and still have to be opened by index.
  return loader == "gifload" || loader == "webpload" || loader == "tiffload" || loader == "heifload" ||
         loader == "magickload";
}

// One open image file. header_ gives the metadata of image 0 and ico_, when set, that of all
// images; pixels and later pages are opened afresh from path_ on each request, since a
// sequentially read image cannot be rewound. fd_ is owned by this object and feeds the palette
// readers of img_hdr.
class VipsImageSource final : public TRImageSource {
 public:
  VipsImageSource(std::string path, VImage header, std::string loader, size_t count, TRContainer container,
                  std::optional<std::vector<TRIcoEntry>> ico, int fd)
      : path_(std::move(path)), header_(std::move(header)), loader_(std::move(loader)), count_(count),
        container_(container), ico_(std::move(ico)), fd_(fd) {}

  size_t count() const override { return count_; }

  std::optional<TRValue> properties(size_t index) const override {
    if (index >= count_) return std::nullopt;
    TRValue props = TRCreateDictionary(6);
    if (ico_) {
      // ICO images: the directory says it all, without decoding any image.
      const TRIcoEntry &e = (*ico_)[index];
      props.set(kTRImagePixelWidth, TRValue(static_cast<long long>(e.width)));
      props.set(kTRImagePixelHeight, TRValue(static_cast<long long>(e.height)));
      props.set(kTRImageDepth, TRValue(8));
      props.set(kTRImageColorModel, TRValue(kTRColorModelRGB));
      props.set(kTRImageIsIndexed, TRValue(e.indexed));
      return props;
    }
    VImage image = header_;
    // Pages can differ in size, depth and palette, so a later page is opened for its own header.
    if (index > 0) {
      auto page = openPage(index);
      if (!page) return std::nullopt;
      image = *page;
    }
    props.set(kTRImagePixelWidth, TRValue(image.width()));
    props.set(kTRImagePixelHeight, TRValue(pageHeight(image)));
    if (int depth = depthOf(image)) props.set(kTRImageDepth, TRValue(depth));
    if (const char *model = colorModelOf(image)) props.set(kTRImageColorModel, TRValue(model));
    props.set(kTRImageIsIndexed, TRValue(isIndexed(image, index)));
    if (trustsOrientation() && image.get_typeof(VIPS_META_ORIENTATION) != 0)
      props.set(kTRImageOrientation, TRValue(image.get_int(VIPS_META_ORIENTATION)));
    return props;
  }

  TRImageRef createImage(size_t index) const override {
    try {
      auto page = openPage(index);
      // Judged from the header, before copy_memory spends time and memory on the pixels.
      if (!page || tooLarge(*page)) return nullptr;
      VImage image = *page;
      if (!TRGetImageSourceOptions().shouldAllowFloat) image = withoutFloat(image);
      // Decode now, so that a damaged file fails here and not in the writer.
      return std::make_shared<TRImage>(image.copy_memory());
    } catch (const VError &e) {
      TRDbg("Image decode failed: %s", takeLibraryError().c_str());
      return nullptr;
    }
  }

  TRImageRef createThumbnail(size_t index) const override {
    const TRImageSourceOptions &opts = TRGetImageSourceOptions();
    try {
      auto props = properties(index);
      if (!props) return nullptr;
      double w = TRDictionaryGetInt(*props, kTRImagePixelWidth);
      double h = TRDictionaryGetInt(*props, kTRImagePixelHeight);
      if (w <= 0 || h <= 0 || w * h > kMaxDecodePixels) return nullptr;
      // The box is never larger than the image, so nothing is enlarged; the
      // library's own "down only" mode is not used (JPEG 2000 gets it wrong).
      int longest = static_cast<int>(std::max(w, h));
      // The same box bounds both sides, so the longer one decides: 4000 x 3000 with a limit of 160
      // gives 160 x 120. With a limit of 8000 the box is 4000 and the size stays as it is.
      int box = opts.thumbnailMaxPixelSize ? std::min(*opts.thumbnailMaxPixelSize, longest) : longest;
      if (box < 1) return nullptr;
      auto thumbOptions = [&](vips::VOption *o) {
        // The library turns the picture upright by its orientation unless told not to, which is
        // done for the loader whose orientation cannot be relied on.
        o->set("height", box)->set("size", VIPS_SIZE_BOTH)->set("no_rotate", !rotates());
        return o;
      };
      VImage thumb;
      if (count_ == 1 && !ico_ && loader_ != "magickload") {
        // One image: shrink while decoding (JPEG decodes at 1/2 to 1/8 size).
        thumb = VImage::thumbnail(path_.c_str(), box,
                                  thumbOptions(VImage::option())->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
      } else {
        // Several images: open exactly that one, as a multi-page file whose
        // pages halve in size would otherwise be taken for a pyramid.
        auto page = openPage(index);
        if (!page) return nullptr;
        thumb = page->thumbnail_image(box, thumbOptions(VImage::option()));
      }
      if (!opts.shouldAllowFloat) thumb = withoutFloat(thumb);
      // copy_memory runs the whole pipeline inside the try, so a decode error ends as null instead
      // of surfacing later in the caller.
      return std::make_shared<TRImage>(thumb.copy_memory());
    } catch (const VError &e) {
      TRDbg("Thumbnail failed: %s", takeLibraryError().c_str());
      return nullptr;
    }
  }

  ~VipsImageSource() override {
    if (fd_ >= 0) close(fd_);
  }

 private:
  std::optional<VImage> openPage(size_t index) const {
    try {
      // Truncated data is an error here, not a partly filled picture. Sequential access delivers
      // the rows once from top to bottom, which is all that copy_memory needs.
      auto *o = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
      if (loaderHasPages(loader_)) o->set("page", static_cast<int>(index));
      return loadWith(loader_, path_, o);
    } catch (const VError &e) {
      TRDbg("Image open failed: %s", takeLibraryError().c_str());
      return std::nullopt;
    }
  }

  bool tooLarge(const VImage &image) const {
    // Multiplied as double, since two int sides can overflow: 65536 x 65536 is already 2^32.
    return static_cast<double>(image.width()) * pageHeight(image) > kMaxDecodePixels;
  }

  int pageHeight(const VImage &image) const {
    // Several pages loaded together form one tall strip, whose height is not that of a single
    // image. The page height is used when it is recorded.
    return image.get_typeof(VIPS_META_PAGE_HEIGHT) != 0 ? image.get_int(VIPS_META_PAGE_HEIGHT) : image.height();
  }

  // The ImageMagick loader reports wrong orientations (TGA, for one).
  bool trustsOrientation() const { return loader_ != "magickload"; }
  bool rotates() const { return trustsOrientation(); }

  bool isIndexed(const VImage &image, size_t index) const {
    // The palette bit depth in the metadata settles it when present. Otherwise the file itself is
    // read, for BMP and TIFF only, and an unknown answer counts as not indexed.
    if (image.get_typeof("palette-bit-depth") != 0) return true;
    TRByteReader read = fileReader(fd_);
    std::optional<bool> indexed;
    if (container_ == TRContainer::BMP) indexed = TRBmpIsIndexed(read);
    if (container_ == TRContainer::TIFF) indexed = TRTiffIsIndexed(read, index);
    return indexed.value_or(false);
  }

  std::string path_;
  VImage header_;
  std::string loader_;
  size_t count_;
  TRContainer container_;
  std::optional<std::vector<TRIcoEntry>> ico_;
  int fd_;
};

size_t imageCount(const VImage &header, std::string_view loader, const std::optional<std::vector<TRIcoEntry>> &ico) {
  if (ico) return ico->size();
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

bool TRMediaInit() {
  // The static runs the lambda once, even with several threads, and keeps its result: after a
  // failed start, later calls return false without trying again.
  static const bool started = [] {
    // Installed before the start, so that messages from the start itself reach the log too.
    g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                      logLibraryMessage, nullptr);
    if (VIPS_INIT("TroviaAgent") != 0) {
      TRErr("Image library failed to start: %s", takeLibraryError().c_str());
      return false;
    }
    // No operation cache: a file may change between two requests for the
    // same path, and decoded images are not to be kept.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    vips_cache_set_max_files(0);
    return true;
  }();
  return started;
}

// One object for the whole process, handed out for changing. A thumbnail size stays in force until
// the next one is set, and createThumbnail reads it at the time of the call.
TRImageSourceOptions &TRGetImageSourceOptions() {
  static TRImageSourceOptions options;
  return options;
}

TRImageTargetOptions &TRGetImageTargetOptions() {
  static TRImageTargetOptions options;
  return options;
}

const TRQuickLookOptions &TRGetQuickLookOptions() {
  static const TRQuickLookOptions options;
  return options;
}

TRColorSpace TRGetRGBColorSpace() { return TRColorSpace::GenericRGB; }

void TRSetImageSourceThumbSize(int32_t size) { TRGetImageSourceOptions().thumbnailMaxPixelSize = size; }

// Splits 0xRRGGBB: 0xFF8000 gives red 1.0, green 128 / 255 = 0.502 and blue 0. A negative value
// means no colour. Bits above the lowest 24 are ignored, and alpha is 1.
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

std::unique_ptr<TRImageSource> TROpenImageSource(const std::string *path, TRErrorObject *error) {
  if (!path || path->empty() || !TRCreateURL(path, false)) {
    TRSetError(error, "Unable to create file url for: %s", path ? path->c_str() : "(null)");
    return nullptr;
  }
  // Without O_NONBLOCK, opening a named pipe would wait for a writer. With it the call returns,
  // and the regular-file test below rejects the pipe.
  FileDescriptor fd(open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !TRMediaInit()) {
    TRSetError(error, "CGImageSourceCreateWithURL() return NULL");
    return nullptr;
  }
  uint8_t head[16] = {};
  ssize_t got = pread(fd.get(), head, sizeof head, 0);
  size_t headSize = got > 0 ? static_cast<size_t>(got) : 0;
  // The common formats are known by their first bytes; asking the library
  // to find the reader costs more than reading the header itself.
  std::string loader = loaderBySignature(head, headSize);
  if (loader.empty()) {
    // The search returns a class name while loadWith needs the nickname, hence the detour through
    // the type.
    const char *found = vips_foreign_find_load(path->c_str());
    const char *nickname = found ? vips_nickname_find(g_type_from_name(found)) : nullptr;
    if (!nickname) {
      vips_error_clear();
      TRSetError(error, "Unknown image type");
      return nullptr;
    }
    loader = nickname;
  }
  TRContainer container = TRSniffContainer(head, headSize);
  std::optional<std::vector<TRIcoEntry>> ico;
  if (container == TRContainer::ICO) {
    ico = TRIcoEntries(fileReader(fd.get()));
    if (!ico) {
      // 6 + 16 is the header plus one directory entry: a file under 22 bytes ended early, a longer
      // one is called damaged.
      TRSetError(error, st.st_size < 6 + 16 ? "Unexpected image EOF" : "Invalid image data");
      return nullptr;
    }
  }
  // A warning left by an earlier file must not decide the error text of this one.
  lastLibraryWarning.clear();
  try {
    VImage header = loadWith(
        loader, *path, VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    size_t count = imageCount(header, loader, ico);
    // The source now owns the descriptor. On the earlier returns fd closes it.
    return std::make_unique<VipsImageSource>(*path, std::move(header), std::move(loader), count, container,
                                             std::move(ico), fd.release());
  } catch (const VError &) {
    // The reader knows the format but not this file: a file that ends too
    // early is an EOF, anything else is invalid data.
    std::string text = takeLibraryError() + "\n" + lastLibraryWarning;
    TRDbg("Image header failed: %s", text.c_str());
    // The missing first letters let one test match both "Truncated" and "truncated".
    bool eof = contains(text, "EOF") || contains(text, "premature") || contains(text, "runcated") ||
               contains(text, "end of") || contains(text, "short read") || contains(text, "too short") ||
               contains(text, "nexpected end") || contains(text, "not enough data");
    TRSetError(error, eof ? "Unexpected image EOF" : "Invalid image data");
    return nullptr;
  }
}

bool TRSaveImage(const TRImage &image, const std::string *path, const char *type, int32_t bcolor,
                 TRErrorObject *error) {
  if (!path || path->empty() || !TRCreateURL(path, false)) {
    TRSetError(error, "Unable to create file url for: %s", path ? path->c_str() : "(null)");
    return false;
  }
  TRImageTargetOptions &opts = TRGetImageTargetOptions();
  // Set anew on each save, so a colour from an earlier one does not linger.
  opts.backgroundColor = TRColorFromValue(bcolor);
  if (!type || std::strcmp(type, kTRTypeJPEG) != 0 || !TRMediaInit()) {
    TRSetError(error, "CGImageDestinationCreateWithURL() return NULL");
    return false;
  }
  // Write beside the target and rename, so the target path only ever holds
  // a complete file.
  size_t slash = path->rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // "/a/b.jpg" gives "/a/.b.jpg.XXXXXX". It must be in the same directory because rename cannot
  // cross file systems. mkostemp fills in the X's in place, so tmp then holds the real name.
  std::string tmp = path->substr(0, base) + "." + path->substr(base) + ".XXXXXX";
  FileDescriptor fd(mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    TRSetError(error, "CGImageDestinationCreateWithURL() return NULL");
    return false;
  }
  // mkostemp makes the file accessible to its owner alone. The usual mode depends on the umask,
  // which can be read here only by setting it, so it is put back at once: 022 gives 0644.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd.get(), 0666 & ~mask);
  bool ok = false;
  try {
    TRColor background = opts.backgroundColor.value_or(TRColor{1.0, 1.0, 1.0, 1.0});
    VImage out = toJpegReady(image.image, background);
    // Rounded, because 0.29 * 100 comes out slightly under 29 and would be cut to 28.
    int quality = static_cast<int>(std::lround(opts.lossyCompressionQuality * 100.0));
    vips::VTarget target = vips::VTarget::new_to_descriptor(fd.get());
    out.jpegsave_target(target, VImage::option()->set("Q", quality)->set("strip", true));
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. EINVAL means that this kind of file cannot be synced, which is no write
    // error.
    ok = fsync(fd.get()) == 0 || errno == EINVAL;
  } catch (const VError &) {
    TRDbg("JPEG write failed: %s", takeLibraryError().c_str());
  }
  // close can report a late write error, so it is checked before the rename. release() keeps the
  // destructor from closing the same number again.
  if (close(fd.release()) != 0) ok = false;
  if (ok && rename(tmp.c_str(), path->c_str()) != 0) ok = false;
  // An existing target is still as it was at this point; just the temporary file has to go.
  if (!ok) {
    unlink(tmp.c_str());
    TRSetError(error, "CGImageDestinationFinalize() error");
  }
  return ok;
}

TRImageRef TRCreateThumbnailFromFile(const std::string &path, int32_t maxWidth, int32_t maxHeight) {
  if (maxWidth <= 0 || maxHeight <= 0 || !TRMediaInit()) return nullptr;
  try {
    VImage header = VImage::new_from_file(path.c_str());
    int w = header.width(), h = header.height();
    // Refused by the size in the header, before the pixels are decoded.
    if (static_cast<double>(w) * h > kMaxDecodePixels) return nullptr;
    // Fit inside the box without enlarging; vector images (SVG) are drawn
    // at the box size directly.
    bool vector = header.get_typeof(VIPS_META_LOADER) != 0 &&
                  std::string_view(header.get_string(VIPS_META_LOADER)) == "svgload";
    int bw = vector ? maxWidth : std::min(maxWidth, w);
    int bh = vector ? maxHeight : std::min(maxHeight, h);
    if (!vector && static_cast<double>(w) * h <= kSmallImagePixels) {
      // Small pictures (icons, thumbnails of thumbnailers) decode faster
      // whole and scaled once than through the shrink-on-load machinery.
      VImage image = withoutFloat(header).copy_memory();
      // The tighter side decides: 1000 x 500 in a 256 x 256 box takes min(0.256, 0.512) and
      // becomes 256 x 128.
      double scale = std::min(static_cast<double>(bw) / w, static_cast<double>(bh) / h);
      if (scale < 1.0) {
        bool alpha = image.has_alpha();
        // Averaging must weigh colours by alpha, or the hidden colours of transparent pixels would
        // show at the edges. Premultiplying moves the image to float, which the cast to the
        // header's format undoes.
        if (alpha) image = image.premultiply();
        image = image.resize(scale);
        if (alpha) image = image.unpremultiply();
        image = withoutFloat(image.cast(header.format()));
      }
      return std::make_shared<TRImage>(image.copy_memory());
    }
    // Both directions are allowed so that a vector image can grow to the box. For other images bw
    // and bh are already no larger than the image.
    VImage thumb = VImage::thumbnail(
        path.c_str(), bw,
        VImage::option()->set("height", bh)->set("size", VIPS_SIZE_BOTH)->set("fail_on", VIPS_FAIL_ON_TRUNCATED));
    return std::make_shared<TRImage>(withoutFloat(thumb).copy_memory());
  } catch (const VError &) {
    TRDbg("Thumbnail of %s failed: %s", path.c_str(), takeLibraryError().c_str());
    return nullptr;
  }
}

// Rows are padded to a multiple of 16 bytes: width 5 needs 20 and takes (20 + 15) & ~15 = 32. Rows
// must therefore be stepped by bytesPerRow_, not width * 4. The zero fill makes the bitmap start
// out transparent.
TRBitmapContext::TRBitmapContext(size_t width, size_t height)
    : width_(width), height_(height), bytesPerRow_((width * 4 + 15) & ~size_t{15}),
      pixels_(bytesPerRow_ * height, 0) {}

std::unique_ptr<TRBitmapContext> TRCreateBitmapContext(size_t width, size_t height) {
  // Each side is checked first, so the product is at most 2^52 and cannot wrap a 64-bit size_t.
  // The largest square allowed is 8192 x 8192.
  if (width == 0 || height == 0 || width > kMaxBitmapPixels || height > kMaxBitmapPixels ||
      width * height > kMaxBitmapPixels)
    return nullptr;
  return std::make_unique<TRBitmapContext>(width, height);
}

// Overwrites instead of blending. Bytes are stored as alpha, red, green, blue; alpha becomes 255
// whatever the colour says, so the values need no premultiplying.
void TRBitmapContext::fill(const TRColor &color) {
  auto comp = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0)); };
  uint8_t px[4] = {255, comp(color.red), comp(color.green), comp(color.blue)};
  for (size_t y = 0; y < height_; ++y) {
    uint8_t *row = pixels_.data() + y * bytesPerRow_;
    for (size_t x = 0; x < width_; ++x) std::memcpy(row + x * 4, px, 4);
  }
}

// No source channel may exceed a, or the sum could pass 255 and wrap. For 128 at alpha 128 over
// 255: 128 + (255 * 127 + 127) / 255 = 128 + 127 = 255.
void TRBitmapContext::blendPixel(uint8_t *dst, uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  // Source over destination, both premultiplied.
  unsigned inv = 255u - a;
  auto over = [inv](uint8_t s, uint8_t d) { return static_cast<uint8_t>(s + (d * inv + 127) / 255); };
  dst[0] = over(a, dst[0]);
  dst[1] = over(r, dst[1]);
  dst[2] = over(g, dst[2]);
  dst[3] = over(b, dst[3]);
}

// Pixels are 32-bit words in the machine's byte order with alpha in the top byte. They must
// already be premultiplied, since they go to blendPixel unchanged. stride is in bytes, and what
// falls beyond the right or bottom edge is clipped.
void TRBitmapContext::drawNativeARGB(const uint8_t *pixels, size_t w, size_t h, size_t stride, size_t x, size_t y) {
  for (size_t row = 0; row < h && y + row < height_; ++row) {
    const uint8_t *src = pixels + row * stride;
    uint8_t *dst = pixels_.data() + (y + row) * bytesPerRow_ + x * 4;
    for (size_t col = 0; col < w && x + col < width_; ++col, src += 4, dst += 4) {
      uint32_t word;
      std::memcpy(&word, src, 4);
      blendPixel(dst, static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word));
    }
  }
}

// Fits the image into the w x h box at x, y with its proportions kept, enlarging if need be, and
// centres it: 100 x 50 in a 64 x 64 box scales by 0.64 to 64 x 32 and starts 16 rows down.
bool TRBitmapContext::drawImage(const TRImage &image, size_t x, size_t y, size_t w, size_t h) {
  if (w == 0 || h == 0) return false;
  try {
    VImage in = image.image;
    if (in.interpretation() != VIPS_INTERPRETATION_sRGB) in = in.colourspace(VIPS_INTERPRETATION_sRGB);
    if (in.format() != VIPS_FORMAT_UCHAR) in = in.cast(VIPS_FORMAT_UCHAR);
    // The loop below reads four bytes a pixel, so an opaque image gets an alpha band of 255 and
    // surplus bands are cut.
    if (!in.has_alpha()) in = in.bandjoin_const({255});
    if (in.bands() > 4) in = in.extract_band(0, VImage::option()->set("n", 4));
    double scale = std::min(static_cast<double>(w) / in.width(), static_cast<double>(h) / in.height());
    if (scale != 1.0) {
      // Scale premultiplied, so transparent pixels do not bleed their colour.
      in = in.premultiply().resize(scale, VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3)).unpremultiply();
      in = in.cast(VIPS_FORMAT_UCHAR);
    }
    // Capped at the box because w - iw is unsigned and would wrap if rounding made the scaled
    // image a pixel too wide.
    size_t iw = std::min(static_cast<size_t>(in.width()), w), ih = std::min(static_cast<size_t>(in.height()), h);
    size_t ox = x + (w - iw) / 2, oy = y + (h - ih) / 2;
    size_t size = 0;
    // The buffer comes from GLib's allocator and has to go back through g_free. Its rows are
    // packed, so the stride follows from the image width, not from the capped iw.
    std::unique_ptr<uint8_t, decltype(&g_free)> mem(static_cast<uint8_t *>(in.write_to_memory(&size)), g_free);
    size_t stride = static_cast<size_t>(in.width()) * 4;
    for (size_t row = 0; row < ih && oy + row < height_; ++row) {
      const uint8_t *src = mem.get() + row * stride;
      uint8_t *dst = pixels_.data() + (oy + row) * bytesPerRow_ + ox * 4;
      for (size_t col = 0; col < iw && ox + col < width_; ++col, src += 4, dst += 4) {
        unsigned a = src[3];
        // The scaled image has plain colours while the bitmap holds premultiplied ones: 200 at
        // alpha 128 becomes (25600 + 127) / 255 = 100.
        auto pre = [a](uint8_t c) { return static_cast<uint8_t>((c * a + 127) / 255); };
        blendPixel(dst, static_cast<uint8_t>(a), pre(src[0]), pre(src[1]), pre(src[2]));
      }
    }
    return true;
  } catch (const VError &) {
    TRDbg("Drawing failed: %s", takeLibraryError().c_str());
    return false;
  }
}

// Turns the premultiplied ARGB rows into packed RGBA with plain colours, leaving out the row
// padding. The bitmap itself is not changed, so drawing can go on afterwards.
TRImageRef TRBitmapContext::createImage() const {
  if (!TRMediaInit()) return nullptr;
  std::vector<uint8_t> rgba(width_ * height_ * 4);
  for (size_t y = 0; y < height_; ++y) {
    const uint8_t *src = pixels_.data() + y * bytesPerRow_;
    uint8_t *dst = rgba.data() + y * width_ * 4;
    for (size_t x = 0; x < width_; ++x, src += 4, dst += 4) {
      unsigned a = src[0];
      // Undoes the premultiplying with rounding: 100 at alpha 128 gives (25500 + 64) / 128 = 199.
      // At alpha 0 there is no colour to recover, and dividing by it would fail.
      auto un = [a](uint8_t c) { return a ? static_cast<uint8_t>(std::min(255u, (c * 255u + a / 2) / a)) : uint8_t{0}; };
      dst[0] = un(src[1]);
      dst[1] = un(src[2]);
      dst[2] = un(src[3]);
      dst[3] = static_cast<uint8_t>(a);
    }
  }
  try {
    // The pixels are copied out of `rgba` before it goes.
    VImage img = VImage::new_from_memory(rgba.data(), rgba.size(), static_cast<int>(width_),
                                         static_cast<int>(height_), 4, VIPS_FORMAT_UCHAR);
    // The raw buffer does not say what its bands mean. Marked as sRGB, its fourth band is taken
    // for alpha.
    img = img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).copy_memory();
    return std::make_shared<TRImage>(img);
  } catch (const VError &) {
    TRDbg("Bitmap image failed: %s", takeLibraryError().c_str());
    return nullptr;
  }
}

std::vector<std::vector<std::string>> TRImageReaderSuffixes() {
  std::vector<std::vector<std::string>> out;
  if (!TRMediaInit()) return out;
  // The callback is passed as a plain function pointer and cannot capture, so the list travels
  // through `a`. Returning null tells the library to go on to the next class.
  vips_foreign_map(
      "VipsForeignLoad",
      [](void *klass, void *a, void *) -> void * {
        auto *cls = static_cast<VipsForeignClass *>(klass);
        auto *list = static_cast<std::vector<std::vector<std::string>> *>(a);
        // Only the file loaders: the buffer and source variants repeat them.
        const char *nick = VIPS_OBJECT_CLASS(cls)->nickname;
        std::string_view name(nick ? nick : "");
        if (name.ends_with("_buffer") || name.ends_with("_source") || name.ends_with("_base")) return nullptr;
        std::vector<std::string> suffixes;
        for (const char **s = cls->suffs; s && *s; ++s) suffixes.emplace_back(*s);
        if (!suffixes.empty()) list->push_back(std::move(suffixes));
        return nullptr;
      },
      &out, nullptr);
  // The ImageMagick loader lists no suffixes; these are the formats it is
  // the reader for here.
  if (vips_type_find("VipsOperation", "magickload") != 0) {
    // Added only when the library has that loader, with each suffix in a list of its own because
    // these are separate formats.
    for (const char *s : {".bmp", ".ico", ".tga", ".psd", ".pcx"}) out.push_back({s});
  }
  return out;
}
