/*
 * Answers requests about picture files: which extensions and formats count as images, what one
 * picture of a file is like, and a JPEG copy of it, as a thumbnail or as a cut-out part. The
 * commands that read a file open a TRImageSource, check the image index against its count, take
 * facts or pixels from it and report failure through the TRErrorObject. Scaling picks the index by
 * area when the request has a negative one. img_region checks only the index itself, so its other
 * arguments have to pass img_region_args first.
 */
#include "image/img_cmd.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "image/img_lib.h"
#include "image/img_save.h"
#include "media/media_protocol.h"
#include "core/tr_id.h"

namespace {

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// The content type that a file name with this extension has, by name only.
GString_ contentTypeForExtension(const std::string &extension) {
  // GLib guesses from a whole file name, so the extension gets a dummy stem: "png" is asked about
  // as "x.png". No data is passed, so the name alone decides, and `uncertain` is filled in but not
  // used.
  std::string name = "x." + extension;
  gboolean uncertain = FALSE;
  return GString_(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
}

bool isImageType(const char *type) { return type && g_content_type_is_a(type, "image/*"); }

}  // namespace

bool is_image(const std::string &extension) {
  if (extension.empty()) return false;
  GString_ type = contentTypeForExtension(extension);
  return isImageType(type.get());
}

TRValue img_formats() {
  TRValue list = TRValue::array();
  list.items().reserve(64);
  std::set<std::string> seen;
  for (const std::vector<std::string> &suffixes : TRImageReaderSuffixes()) {
    for (const std::string &suffix : suffixes) {
      std::string extension = suffix.starts_with('.') ? suffix.substr(1) : suffix;
      // Several loaders may read the same type (and one type has several
      // suffixes): the first suffix that names an image type stands for it.
      GString_ type = contentTypeForExtension(extension);
      // A type enters `seen` only once it has passed the image test, but before its description is
      // looked up: a type without a description is skipped for its later suffixes too.
      if (!isImageType(type.get()) || !seen.insert(type.get()).second) continue;
      GString_ description(g_content_type_get_description(type.get()));
      if (!description || !*description) continue;
      TRValue entry = TRValue::array();
      entry.append(TRValue(description.get()));
      // An empty extension would tell the reader nothing, so the content type stands in for it.
      entry.append(extension.empty() ? TRValue(type.get()) : TRValue(extension));
      list.append(std::move(entry));
    }
  }
  return list;
}

namespace {

// A side as minfo reports it: sides beyond 32 bits are unknown.
std::optional<int32_t> replySide(int64_t side) {
  if (side < INT32_MIN || side > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(side);
}

template <typename T>
void setIf(TRValue &result, const char *key, const std::optional<T> &value) {
  // An absent value leaves its key out, so that the receiver can tell "not known" from zero.
  if (value) result.set(key, TRValue(*value));
}

// How a photograph was taken, under keys of their own, where its EXIF says.
void setPhotoFacts(TRValue &result, const TRPhotoFacts &p) {
  setIf(result, id_make, p.make);
  setIf(result, id_model, p.model);
  setIf(result, id_lens, p.lens);
  setIf(result, id_taken, p.taken);
  setIf(result, id_exposure, p.exposure);
  setIf(result, id_fnumber, p.fnumber);
  setIf(result, id_iso, p.iso);
  setIf(result, id_focal, p.focal);
  setIf(result, id_lat, p.latitude);
  setIf(result, id_lon, p.longitude);
  setIf(result, id_alt, p.altitude);
}

}  // namespace

// The checks that can fail all come before the first result.set, so a failed call leaves `result`
// as it was. Keep that order when adding facts.
bool img_info(TRValue &result, const std::string *path, int32_t index, TRErrorObject *error) {
  std::unique_ptr<TRImageSource> source = TROpenImageSource(path, error);
  if (!source) return false;
  size_t count = source->count();
  // The cast refuses negative indexes as well: -1 becomes 4294967295, which is beyond the count.
  if (static_cast<uint32_t>(index) >= count) return TRSetError(error, "Image index exceeds number of images");
  std::optional<TRImageFacts> facts = source->facts(static_cast<size_t>(index));
  if (!facts) return TRSetError(error, "Image metadata is not available");

  std::optional<int32_t> w = replySide(facts->width), h = replySide(facts->height);
  if (!w && !h) return TRSetError(error, "Image width and height are not found");
  // One unknown side is reported as 0; only when both are unknown does the request fail.
  int32_t width = w.value_or(0), height = h.value_or(0);

  result.set(id_mtype, TRValue(TRMediaTypeValue(TRMediaType::Image)));
  // A missing orientation and the value 0 both count as 1, upright.
  int32_t orientation = facts->orientation.value_or(0);
  if (orientation == 0) orientation = 1;
  // Orientations 5 to 8 turn the picture by a quarter, so the sides are swapped to give the size
  // as seen: 4000 x 3000 with orientation 6 is reported as 3000 x 4000.
  if (orientation > 4) std::swap(width, height);

  if (facts->depth) {
    int32_t depth = *facts->depth;
    // The depth is taken as bits per channel and multiplied into bits per pixel: 8 becomes 24 for
    // RGB and Lab and 32 for CMYK. Other models, and those without a name, keep the depth as it
    // is.
    if (const char *model = TRColorModelName(facts->model)) {
      result.set(id_clr, TRValue(model));
      if (facts->model == TRColorModel::RGB || facts->model == TRColorModel::Lab)
        depth *= 3;
      else if (facts->model == TRColorModel::CMYK)
        depth *= 4;
    }
    result.set(id_bpp, TRValue(depth));
  }
  result.set(id_idxclr, TRValue(facts->indexed));
  result.set(id_orn, TRValue(orientation));
  result.set(id_width, TRValue(width));
  result.set(id_height, TRValue(height));
  result.set(id_count, TRValue(static_cast<unsigned long long>(count)));
  result.set(id_index, TRValue(index));
  setPhotoFacts(result, facts->photo);
  return true;
}

// Compares areas, not sides. Images whose facts or sides are unknown are passed over, and if none
// is usable the answer is index 0 with `exact` false.
int32_t img_find_index(const TRImageSource &source, const scale_args &request, size_t count, bool *exact) {
  // `exact` is not written on this path, so the caller has to initialise it. img_scale starts it
  // at false and therefore makes a thumbnail of a lone image.
  if (count == 1) return 0;
  // Areas in 64 bits: a 32-bit product of large sides would wrap.
  int64_t target = int64_t{request.width} * request.height;
  int64_t bestArea = 0;
  int32_t best = 0;
  for (size_t i = 0; i < count; ++i) {
    std::optional<TRImageFacts> facts = source.facts(i);
    if (!facts) continue;
    std::optional<int32_t> w = replySide(facts->width), h = replySide(facts->height);
    if (!w || !h) continue;
    int64_t area = int64_t{*w} * *h;
    if (area == target) {
      if (exact) *exact = true;
      return static_cast<int32_t>(i);
    }
    // The best area climbs until it reaches the target, then stays. For 100 x 100 (10000), squares
    // of 16, 48 and 256 have areas 256, 2304 and 65536 and are taken in turn; a later 128 square
    // (16384) changes nothing, and only an equal area could still win.
    if (area > bestArea && bestArea < target) {
      bestArea = area;
      best = static_cast<int32_t>(i);
    }
  }
  if (exact) *exact = false;
  return best;
}

bool img_scale(const scale_args &request, TRErrorObject *error) {
  std::unique_ptr<TRImageSource> source = TROpenImageSource(&request.spath, error);
  if (!source) return false;
  size_t count = source->count();
  int32_t index = request.index;
  bool exact = false;
  if (index < 0)
    index = img_find_index(*source, request, count, &exact);
  else if (static_cast<uint32_t>(index) >= count)
    return TRSetError(error, "Image index exceeds number of images");

  TRImageRef image;
  // An exact match already has the requested area and is taken as it is. Otherwise the longer
  // requested side bounds the thumbnail.
  if (exact) {
    image = source->createImage(static_cast<size_t>(index));
    if (!image) TRSetError(error, "CGImageSourceCreateImageAtIndex() error");
  } else {
    image = source->createThumbnail(static_cast<size_t>(index), std::max(request.width, request.height));
    if (!image) TRSetError(error, "CGImageSourceCreateThumbnailAtIndex() error");
  }
  // The source is given up before the JPEG is written; from here on only `image` may be used.
  source.reset();
  if (!image) return false;
  return TRSaveImage(*image, &request.tpath, kTRTypeJPEG, -1, error);
}

// Fills `request` field by field, so after a failure it may be partly filled and must not be used.
bool img_region_args(const TRValue &args, region_args &request, TRErrorObject *error) {
  for (const char *key : {"spath", "tpath"}) {
    const std::string *value = TRMapGetStr(args, key);
    if (!value) return TRSetError(error, "Invalid '%s' argument", key);
    (std::string_view(key) == "spath" ? request.spath : request.tpath) = *value;
  }
  const std::pair<const char *, int32_t region_args::*> numbers[] = {
      {"index", &region_args::index}, {"side", &region_args::side},     {"x", &region_args::x},
      {"y", &region_args::y},         {"width", &region_args::width}, {"height", &region_args::height}};
  for (const auto &[key, field] : numbers) {
    // `found` separates a missing number from a real 0, which is valid for index, x and y.
    bool found = false;
    request.*field = TRMapGetInt(args, key, 0, &found);
    if (!found) return TRSetError(error, "Invalid '%s' argument", key);
  }
  // The area is computed in 64 bits so that it cannot wrap before the comparison. The limit is on
  // pixels, not sides: 16384 x 4096 just passes, 8193 x 8192 does not. Unlike in img_scale, a
  // negative index is an error here.
  if (request.index < 0 || request.side < 1 || request.x < 0 || request.y < 0 || request.width < 1 ||
      request.height < 1 || int64_t{request.width} * request.height > kTRRegionMaxPixels)
    return TRSetError(error, "Invalid region");
  return true;
}

bool img_region(const region_args &request, TRErrorObject *error) {
  std::unique_ptr<TRImageSource> source = TROpenImageSource(&request.spath, error);
  if (!source) return false;
  if (static_cast<uint32_t>(request.index) >= source->count())
    return TRSetError(error, "Image index exceeds number of images");
  TRImageRef image = source->createRegion(static_cast<size_t>(request.index), request.side, request.x, request.y,
                                          request.width, request.height);
  source.reset();
  if (!image) return TRSetError(error, "The region cannot be made");
  return TRSaveImage(*image, &request.tpath, kTRTypeJPEG, -1, error);
}
