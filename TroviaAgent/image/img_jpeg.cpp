// The JPEG writer: an image, made JPEG-ready (8-bit grey or sRGB, flattened
// onto a background colour), written beside its target and renamed into
// place, so that the target path only ever holds a complete file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "image/img_priv.h"
#include "image/img_bitmap.h"
#include "image/img_lib.h"
#include "image/img_save.h"
#include "trovia/trlog.h"

using vips::VError;
using vips::VImage;

namespace {

// Converts any image to 8-bit sRGB or grey that a JPEG can hold, flattening
// transparency onto `background`.
VImage toJpegReady(VImage image, const TRColor &background) {
  // A multiband image of one or two bands counts as grey, the second band being taken as alpha.
  bool grey = image.interpretation() == VIPS_INTERPRETATION_B_W ||
              image.interpretation() == VIPS_INTERPRETATION_GREY16 ||
              (image.bands() <= 2 && image.interpretation() == VIPS_INTERPRETATION_MULTIBAND);
  bool greyBackground = background.red == background.green && background.green == background.blue;
  // A single grey band cannot hold a coloured background, so a transparent grey image turns to
  // sRGB. An opaque one stays grey, since its background never shows.
  if (image.has_alpha() && grey && !greyBackground) grey = false;
  VipsInterpretation target = grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  // Colourspace conversion comes before the cast because it rescales 16-bit samples, where a bare
  // cast would clip everything above 255.
  if (image.interpretation() != target) image = image.colourspace(target);
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  if (image.has_alpha()) {
    std::vector<double> bg;
    if (grey)
      bg = {std::round(background.red * 255.0)};
    else
      bg = {std::round(background.red * 255.0), std::round(background.green * 255.0),
            std::round(background.blue * 255.0)};
    // The background needs one value per colour band, on the 0 to 255 scale: 0.5 becomes
    // round(127.5) = 128.
    image = image.flatten(VImage::option()->set("background", bg));
    if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  }
  int keep = grey ? 1 : 3;
  if (image.bands() > keep) image = image.extract_band(0, VImage::option()->set("n", keep));
  return image;
}

// Owns a temporary file next to the target; unless commit() succeeds, the destructor removes it.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string &target) {
    size_t slash = target.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    // "/a/b.jpg" gives "/a/.b.jpg.XXXXXX". Staying in the target's directory keeps both names on
    // one file system, which rename() requires.
    path_ = target.substr(0, base) + "." + target.substr(base) + ".XXXXXX";
    fd_ = mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) return;
    // The mask can only be read by setting it, hence the second call. mkostemp creates the file as
    // 0600; with mask 022 it becomes 0644, like an ordinary new file.
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) close(fd_);
    if (!kept_) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile &) = delete;
  TemporaryFile &operator=(const TemporaryFile &) = delete;
  int fd() const { return fd_; }
  // Closes the file and moves it to `target`; false when either fails.
  bool commit(const std::string &target) {
    // Giving up the descriptor first keeps the destructor from closing it again, even when close()
    // fails.
    int fd = std::exchange(fd_, -1);
    if (close(fd) != 0 || rename(path_.c_str(), target.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

}  // namespace

bool TRSaveImage(const TRImage &image, const std::string *path, const char *type, int32_t bcolor,
                 TRErrorObject *error) {
  if (!path || path->empty() || !TRCreateURL(path, false)) {
    TRSetError(error, "Unable to create file url for: %s", path ? path->c_str() : "(null)");
    return false;
  }
  if (!type || std::strcmp(type, kTRTypeJPEG) != 0 || !TRMediaInit()) {
    TRSetError(error, "CGImageDestinationCreateWithURL() return NULL");
    return false;
  }
  TemporaryFile file(*path);
  if (file.fd() < 0) {
    TRSetError(error, "CGImageDestinationCreateWithURL() return NULL");
    return false;
  }
  bool ok = false;
  try {
    TRColor background = TRColorFromValue(bcolor).value_or(TRColor{1.0, 1.0, 1.0, 1.0});
    VImage out = toJpegReady(image.image, background);
    // Rounding avoids losing one to a product just below a whole number; 0.65 gives 65.
    int quality = static_cast<int>(std::lround(kTRJpegQuality * 100.0));
    vips::VTarget target = vips::VTarget::new_to_descriptor(file.fd());
    out.jpegsave_target(target, VImage::option()->set("Q", quality)->set("strip", true));
    // Data is flushed before the rename, so the final name does not precede its contents on disk.
    // EINVAL means the descriptor does not support syncing, which is no write error.
    ok = fsync(file.fd()) == 0 || errno == EINVAL;
  } catch (const VError &) {
    TRDbg("JPEG write failed: %s", trovia::img::takeLibraryError().c_str());
  }
  // After a failed write commit() is skipped, leaving any earlier file at the path untouched.
  if (ok) ok = file.commit(*path);
  if (!ok) TRSetError(error, "CGImageDestinationFinalize() error");
  return ok;
}
