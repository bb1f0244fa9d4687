/*
 * Answers image requests: whether an extension names an image, which formats can be read, what an
 * image contains, and scaling one into a JPEG file. Format questions go to GIO by name alone,
 * while info and scaling open a TRImageSource and work from its properties or pixels. Scaling
 * settles on an index, stores the process-wide thumbnail size that the source reads, decodes, and
 * only then saves.
 */
#include "img_cmd.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "tr_id.h"

namespace {

struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

// The content type that a file name with this extension has, by name only.
GString_ contentTypeForExtension(const std::string &extension) {
  // GIO judges by the ending, so any stem will do: "png" is asked as "x.png".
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
      // A type counts as seen once inserted, even if the next check drops it for lack of a
      // description, so a later suffix of that type is not tried again.
      if (!isImageType(type.get()) || !seen.insert(type.get()).second) continue;
      GString_ description(g_content_type_get_description(type.get()));
      if (!description || !*description) continue;
      TRValue entry = TRValue::array();
      entry.append(TRValue(description.get()));
      entry.append(extension.empty() ? TRValue(type.get()) : TRValue(extension));
      list.append(std::move(entry));
    }
  }
  return list;
}

bool img_info(TRValue &result, const std::string *path, int32_t index, TRErrorObject *error) {
  std::unique_ptr<TRImageSource> source = TROpenImageSource(path, error);
  if (!source) return false;
  size_t count = source->count();
  // The cast folds both range checks into one: index -1 becomes 4294967295, which is past the end
  // too.
  if (static_cast<uint32_t>(index) >= count) return TRSetError(error, "Image index exceeds number of images");
  std::optional<TRValue> props = source->properties(static_cast<size_t>(index));
  if (!props) return TRSetError(error, "Image metadata is not available");

  bool hasWidth = false, hasHeight = false;
  int32_t width = TRDictionaryGetInt(*props, kTRImagePixelWidth, &hasWidth);
  int32_t height = TRDictionaryGetInt(*props, kTRImagePixelHeight, &hasHeight);
  if (!hasWidth && !hasHeight) return TRSetError(error, "Image width and height are not found");

  // The checks that can refuse the image come before the first write, so result stays untouched on
  // failure.
  result.set(id_mtype, TRValue(1));
  int32_t orientation = TRDictionaryGetInt(*props, kTRImageOrientation);
  if (orientation == 0) orientation = 1;
  // Orientations 5 to 8 turn the picture by a quarter, so a stored 4000 x 3000 is reported as 3000
  // x 4000. An orientation of 0 counts as 1, upright.
  if (orientation > 4) std::swap(width, height);

  bool hasDepth = false;
  int32_t depth = TRDictionaryGetInt(*props, kTRImageDepth, &hasDepth);
  if (hasDepth) {
    if (const std::string *model = TRDictionaryGetStr(*props, kTRImageColorModel)) {
      result.set(id_clr, TRValue(*model));
      // Depth is per channel, so 8-bit RGB gives 8 * 3 = 24 and CMYK 8 * 4 = 32; grey keeps its 8.
      // Alpha is not counted.
      if (*model == kTRColorModelRGB || *model == kTRColorModelLab)
        depth *= 3;
      else if (*model == kTRColorModelCMYK)
        depth *= 4;
    }
    result.set(id_bpp, TRValue(depth));
  }
  const TRValue *indexed = props->find(kTRImageIsIndexed);
  result.set(id_idxclr, TRValue(indexed && indexed->isBool() && indexed->boolValue()));
  result.set(id_orn, TRValue(orientation));
  result.set(id_width, TRValue(width));
  result.set(id_height, TRValue(height));
  result.set(id_count, TRValue(static_cast<unsigned long long>(count)));
  result.set(id_index, TRValue(index));
  return true;
}

// Returns the first image whose area equals the requested one. Failing that, the choice grows in
// file order until it reaches the target area and then stays: for a target of 10000 and areas
// 1024, 4096, 16384 and 65536 it stops at 16384. With a single image `exact` is not written, so
// the caller must set it beforehand.
int32_t img_find_index(const TRImageSource &source, const scale_args &request, size_t count, bool *exact) {
  if (count == 1) return 0;
  // Areas in 64 bits: a 32-bit product of large sides would wrap.
  int64_t target = int64_t{request.width} * request.height;
  int64_t bestArea = 0;
  int32_t best = 0;
  for (size_t i = 0; i < count; ++i) {
    std::optional<TRValue> props = source.properties(i);
    if (!props) continue;
    bool hasWidth = false, hasHeight = false;
    int32_t w = TRDictionaryGetInt(*props, kTRImagePixelWidth, &hasWidth);
    int32_t h = TRDictionaryGetInt(*props, kTRImagePixelHeight, &hasHeight);
    if (!hasWidth || !hasHeight) continue;
    int64_t area = int64_t{w} * h;
    if (area == target) {
      if (exact) *exact = true;
      return static_cast<int32_t>(i);
    }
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
  if (exact) {
    TRSetImageSourceThumbSize(request.width);
    image = source->createImage(static_cast<size_t>(index));
    if (!image) TRSetError(error, "CGImageSourceCreateImageAtIndex() error");
  } else {
    TRSetImageSourceThumbSize(std::max(request.width, request.height));
    image = source->createThumbnail(static_cast<size_t>(index));
    if (!image) TRSetError(error, "CGImageSourceCreateThumbnailAtIndex() error");
  }
  // The image holds its own decoded pixels, so the source and its open file can go before saving.
  source.reset();
  if (!image) return false;
  // -1 means no background colour, for which TRSaveImage uses white.
  return TRSaveImage(*image, &request.tpath, kTRTypeJPEG, -1, error);
}
