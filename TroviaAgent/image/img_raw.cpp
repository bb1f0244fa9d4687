#include "image/img_raw.h"

#include <gio/gio.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include <libraw/libraw.h>

#include "core/cpu_fence.h"
#include "core/reg_file.h"
#include "image/img_budget.h"
#include "image/img_hdr.h"
#include "image/img_lib.h"
#include "image/img_priv.h"
#include "trovia/trlog.h"

using vips::VError;
using vips::VImage;

namespace {

// What the copy sends back of a file: its facts, fixed-size.
struct RawFacts {
  int32_t width = 0, height = 0;  // the picture's, stored way up
  int32_t flip = 0;               // LibRaw's: 0, 3 (half turn), 5 (quarter left), 6 (quarter right)
  int32_t previewWidth = 0, previewHeight = 0;
  int32_t hasPreview = 0;         // the file holds a preview of the camera's
  float iso = 0, shutter = 0, aperture = 0, focal = 0;
  int64_t taken = 0;              // the camera's clock, as LibRaw makes it a time
  char make[64] = {}, model[64] = {};
};

// What the copy sends back of a picture: a header, then the bytes.
struct PictureHeader {
  int32_t kind = 0;  // 1 the preview, a JPEG as stored; 2 the preview's pixels; 3 decoded pixels, upright
  int32_t width = 0, height = 0, bands = 0;
  uint64_t size = 0;
};

// The largest picture the copy may send.
constexpr uint64_t kMaxPictureBytes = uint64_t{512} << 20;

// Processor time and address space for reading a raw file: its facts
// take little; a half-size decode of a 50-megapixel raw a second or two of
// one processor, more for a larger file, never more than 20 s.
std::chrono::milliseconds factsAllowance() { return std::chrono::milliseconds(2000); }
std::chrono::milliseconds decodeAllowance(uint64_t fileSize) {
  double ms = 3000 + static_cast<double>(fileSize) / 1048576.0 * 200;
  return std::chrono::milliseconds(static_cast<long long>(std::min(ms, 20000.0)));
}
size_t rawMemory(uint64_t fileSize) {
  constexpr uint64_t kBase = uint64_t{1} << 30;
  constexpr uint64_t kMost = uint64_t{8} << 30;
  return static_cast<size_t>(std::min(kMost, kBase + std::min(fileSize, kMost) * 16));
}

// LibRaw on the file's bytes, mapped (in the copy only).
class Opened {
 public:
  Opened(int fd, uint64_t size) : size_(size) {
    if (size == 0) return;
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    map_ = p;
    raw_ = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    // A file cut short is an error of the read, not a line on the
    // agent's standard error.
    raw_->set_dataerror_handler([](void *, const char *, int) {}, nullptr);
    if (raw_->open_buffer(map_, size) != LIBRAW_SUCCESS) raw_.reset();
  }
  ~Opened() {
    raw_.reset();
    if (map_) munmap(map_, size_);
  }
  LibRaw *get() const { return raw_.get(); }

 private:
  void *map_ = nullptr;
  uint64_t size_;
  std::unique_ptr<LibRaw> raw_;
};

RawFacts factsOf(LibRaw &raw) {
  RawFacts f;
  const libraw_data_t &d = raw.imgdata;
  f.width = d.sizes.width;
  f.height = d.sizes.height;
  f.flip = d.sizes.flip;
  const libraw_thumbnail_t &t = d.thumbnail;
  // Its coding is known once it is unpacked.
  if (t.tlength > 0 && t.twidth > 0 && t.theight > 0) {
    f.hasPreview = 1;
    f.previewWidth = t.twidth;
    f.previewHeight = t.theight;
  }
  f.iso = d.other.iso_speed;
  f.shutter = d.other.shutter;
  f.aperture = d.other.aperture;
  f.focal = d.other.focal_len;
  f.taken = d.other.timestamp;
  std::memcpy(f.make, d.idata.make, std::min(sizeof f.make, sizeof d.idata.make));
  std::memcpy(f.model, d.idata.model, std::min(sizeof f.model, sizeof d.idata.model));
  f.make[sizeof f.make - 1] = f.model[sizeof f.model - 1] = '\0';
  return f;
}

bool sendPicture(int out, int kind, int w, int h, int bands, const void *data, uint64_t size) {
  if (size > kMaxPictureBytes) return false;
  PictureHeader header{kind, w, h, bands, size};
  return TRWriteAll(out, &header, sizeof header) && TRWriteAll(out, data, size);
}

// Sends LibRaw's 8-bit pixels as `kind`, and frees them.
bool sendPixels(int out, int kind, libraw_processed_image_t *image) {
  if (!image) return false;
  bool ok = image->type == LIBRAW_IMAGE_BITMAP && image->bits == 8 &&
            sendPicture(out, kind, image->width, image->height, image->colors, image->data, image->data_size);
  LibRaw::dcraw_clear_mem(image);
  return ok;
}

// In the copy: the preview as stored where `usePreview` and LibRaw
// unpacks it, else the raw data decoded, at half size where `half`
// (LibRaw turns those pixels upright itself).
}  // namespace

bool TRRawProducePicture(int fd, uint64_t size, bool usePreview, bool half, int out) {
  Opened opened(fd, size);
  LibRaw *raw = opened.get();
  if (!raw) return false;
  if (usePreview && raw->unpack_thumb() == LIBRAW_SUCCESS) {
    const libraw_thumbnail_t &t = raw->imgdata.thumbnail;
    if (t.tformat == LIBRAW_THUMBNAIL_JPEG) return sendPicture(out, 1, 0, 0, 0, t.thumb, t.tlength);
    if (t.tformat == LIBRAW_THUMBNAIL_BITMAP) {
      int err = 0;
      return sendPixels(out, 2, raw->dcraw_make_mem_thumb(&err));
    }
  }
  libraw_output_params_t &p = raw->imgdata.params;
  p.half_size = half ? 1 : 0;
  p.use_camera_wb = 1;
  p.output_bps = 8;
  p.user_qual = 0;  // bilinear: the half-size picture is scaled down anyway
  if (raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) return false;
  int err = 0;
  return sendPixels(out, 3, raw->dcraw_make_mem_image(&err));
}

bool TRRawProduceFacts(int fd, uint64_t size, int out) {
  Opened opened(fd, size);
  if (!opened.get()) return false;
  RawFacts f = factsOf(*opened.get());
  return TRWriteAll(out, &f, sizeof f);
}

namespace {

std::optional<std::string> text(const char *s) {
  std::string t(s);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  if (t.empty() || !g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) return std::nullopt;
  return t;
}

// LibRaw's orientation as minfo's (EXIF's).
int orientationOf(int flip) {
  switch (flip) {
    case 3: return 3;
    case 5: return 8;
    case 6: return 6;
    default: return 1;
  }
}

VImage upright(VImage image, int flip) {
  switch (flip) {
    case 3: return image.rot(VIPS_ANGLE_D180);
    case 5: return image.rot(VIPS_ANGLE_D270);
    case 6: return image.rot(VIPS_ANGLE_D90);
    default: return image;
  }
}

class RawImageSource final : public TRImageSource {
 public:
  RawImageSource(std::shared_ptr<const TRRegularFile> file, RawFacts facts)
      : file_(std::move(file)), raw_(facts) {}

  size_t count() const override { return 1; }

  std::optional<TRImageFacts> facts(size_t index) const override {
    if (index != 0) return std::nullopt;
    TRImageFacts f;
    f.width = raw_.width;
    f.height = raw_.height;
    f.depth = 8;
    f.model = TRColorModel::RGB;
    f.orientation = orientationOf(raw_.flip);
    f.photo.make = text(raw_.make);
    f.photo.model = text(raw_.model);
    if (raw_.iso > 0 && std::isfinite(raw_.iso)) f.photo.iso = std::llround(raw_.iso);
    if (raw_.shutter > 0 && std::isfinite(raw_.shutter)) f.photo.exposure = raw_.shutter;
    if (raw_.aperture > 0 && std::isfinite(raw_.aperture)) f.photo.fnumber = raw_.aperture;
    if (raw_.focal > 0 && std::isfinite(raw_.focal)) f.photo.focal = raw_.focal;
    if (raw_.taken > 0) {
      time_t t = static_cast<time_t>(raw_.taken);
      struct tm local {};
      char when[32];
      if (localtime_r(&t, &local) && strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local) > 0) f.photo.taken = when;
    }
    return f;
  }

  TRImageRef createImage(size_t index) const override {
    return createThumbnail(index, std::max(raw_.width, raw_.height));
  }

  TRImageRef createThumbnail(size_t index, int32_t maxSide) const override {
    if (index != 0 || maxSide < 1) return nullptr;
    int longest = std::max(raw_.width, raw_.height);
    int box = std::min(maxSide, longest);
    // The camera's preview where it covers the box; else the raw data, at
    // half size unless the box asks for more.
    int previewLongest = std::max(raw_.previewWidth, raw_.previewHeight);
    bool usePreview = raw_.hasPreview && previewLongest >= box;
    bool half = box * 2 <= longest;
    double decoded = static_cast<double>(raw_.width) * raw_.height / (half ? 4 : 1);
    if (!usePreview && decoded > trovia::img::kMaxDecodedPixels) return nullptr;
    uint64_t fileSize = static_cast<uint64_t>(file_->status().st_size);
    PictureHeader header;
    std::vector<uint8_t> bytes;
    int fd = file_->fd();
    std::chrono::milliseconds allowance = decodeAllowance(fileSize);
    TRFenceResult result = TRRunFenced(
        [&](int out) { return TRRawProducePicture(fd, fileSize, usePreview, half, out); },
        [&](int in) {
          if (!TRReadAll(in, &header, sizeof header) || header.size > kMaxPictureBytes) return false;
          bytes.resize(header.size);
          return TRReadAll(in, bytes.data(), bytes.size());
        },
        TRFenceLimits{allowance, rawMemory(fileSize)});
    if (result != TRFenceResult::Done) {
      TRDbg("Raw picture of a %llu-byte file not read (%s)", static_cast<unsigned long long>(fileSize),
            result == TRFenceResult::OverTime ? "out of time" : "failed");
      return nullptr;
    }
    try {
      auto fit = [&]() { return VImage::option()->set("height", box)->set("size", VIPS_SIZE_BOTH)->set("no_rotate", true); };
      VImage thumb;
      if (header.kind == 1) {
        // The camera's JPEG, turned as the raw file says (its own EXIF,
        // where it has any, speaks of the camera's preview only).
        VipsBlob *blob = vips_blob_new(nullptr, bytes.data(), bytes.size());
        try {
          thumb = upright(VImage::thumbnail_buffer(blob, box, fit()->set("fail_on", VIPS_FAIL_ON_TRUNCATED)), raw_.flip)
                      .copy_memory();
        } catch (...) {
          vips_area_unref(VIPS_AREA(blob));
          throw;
        }
        vips_area_unref(VIPS_AREA(blob));
      } else if ((header.kind == 2 || header.kind == 3) && (header.bands == 1 || header.bands == 3) && header.width > 0 && header.height > 0 &&
                 static_cast<uint64_t>(header.width) * header.height * header.bands == header.size) {
        VImage pixels = VImage::new_from_memory(bytes.data(), bytes.size(), header.width, header.height, header.bands,
                                                VIPS_FORMAT_UCHAR);
        pixels = pixels.copy(VImage::option()->set("interpretation", header.bands == 1 ? VIPS_INTERPRETATION_B_W
                                                                                       : VIPS_INTERPRETATION_sRGB));
        // A bitmap preview is stored way up; decoded pixels come upright.
        if (header.kind == 2) pixels = upright(pixels, raw_.flip);
        thumb = pixels.thumbnail_image(box, fit());
      } else {
        return nullptr;
      }
      return std::make_shared<TRImage>(thumb.copy_memory());
    } catch (const VError &) {
      TRDbg("Raw thumbnail failed: %s", trovia::img::takeLibraryError().c_str());
      return nullptr;
    }
  }

  // The whole picture at the scale (as a thumbnail of that side), then
  // its part: a raw file is decoded whole or not at all.
  TRImageRef createRegion(size_t index, int32_t side, int32_t x, int32_t y, int32_t w, int32_t h) const override {
    if (side > std::max(raw_.width, raw_.height) || static_cast<double>(raw_.width) * raw_.height > kMaxRegionPixels)
      return nullptr;
    TRImageRef whole = createThumbnail(index, side);
    if (!whole || x >= whole->image.width() || y >= whole->image.height()) return nullptr;
    try {
      int pw = std::min(w, whole->image.width() - x), ph = std::min(h, whole->image.height() - y);
      return std::make_shared<TRImage>(whole->image.extract_area(x, y, pw, ph).copy_memory());
    } catch (const VError &) {
      TRDbg("Raw region failed: %s", trovia::img::takeLibraryError().c_str());
      return nullptr;
    }
  }

 private:
  // The largest raw picture parts are made of (decoded whole in memory,
  // three bytes a pixel).
  static constexpr double kMaxRegionPixels = 80e6;

  std::shared_ptr<const TRRegularFile> file_;
  RawFacts raw_;
};

// The first bytes of the file, for its content type.
std::string head(int fd) {
  std::string bytes(4096, '\0');
  ssize_t got = pread(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

}  // namespace

bool TRIsCameraRaw(const TRRegularFile &file, const std::string &path) {
  std::string bytes = head(file.fd());
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  gboolean uncertain = FALSE;
  gchar *type = g_content_type_guess(name.c_str(), reinterpret_cast<const guchar *>(bytes.data()), bytes.size(),
                                     &uncertain);
  bool raw = type && g_content_type_is_a(type, "image/x-dcraw");
  bool dng = type && g_content_type_is_a(type, "image/x-adobe-dng");
  g_free(type);
  if (!raw) return false;
  if (!dng) return true;
  int fd = file.fd();
  TRByteReader read = [fd](uint64_t offset, void *buf, size_t n) {
    ssize_t got = pread(fd, buf, n, static_cast<off_t>(offset));
    return got >= 0 && static_cast<size_t>(got) == n;
  };
  std::optional<uint16_t> photometric = TRTiffPhotometric(read, 0);
  return photometric && (*photometric == 32803 || *photometric == 34892);
}

std::unique_ptr<TRImageSource> TROpenRawSource(std::shared_ptr<const TRRegularFile> file, TRErrorObject *error) {
  if (!file || !TRMediaInit()) {
    TRSetError(error, "CGImageSourceCreateWithURL() return NULL");
    return nullptr;
  }
  uint64_t fileSize = static_cast<uint64_t>(file->status().st_size);
  int fd = file->fd();
  RawFacts facts;
  TRFenceResult result = TRRunFenced(
      [&](int out) { return TRRawProduceFacts(fd, fileSize, out); },
      [&](int in) { return TRReadAll(in, &facts, sizeof facts); }, TRFenceLimits{factsAllowance(), rawMemory(fileSize)});
  if (result != TRFenceResult::Done || facts.width <= 0 || facts.height <= 0) {
    TRSetError(error, "Invalid image data");
    return nullptr;
  }
  facts.make[sizeof facts.make - 1] = facts.model[sizeof facts.model - 1] = '\0';
  return std::make_unique<RawImageSource>(std::move(file), facts);
}
