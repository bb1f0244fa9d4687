#include "icon/ico_cmd.h"

#include <algorithm>

#include "image/img_bitmap.h"
#include "image/img_save.h"
#include "icon/ico_theme.h"
#include "icon/ico_thumb.h"

namespace {

// The icon of the path drawn to exactly width x height over the colour
// value `bcolor` (left transparent when negative); null when the path or
// its icon cannot be found.
TRImageRef drawIcon(const scale_args &request) {
  std::vector<std::string> names = TRIconNamesForPath(request.spath, request.ftype == TRFileTypeValue(TRFileType::Folder));
  if (names.empty()) return nullptr;
  std::optional<std::string> file = TRFindIcon(names, std::max(request.width, request.height));
  if (!file) return nullptr;
  if (request.width <= 0 || request.height <= 0) return nullptr;
  auto context = TRCreateBitmapContext(static_cast<size_t>(request.width), static_cast<size_t>(request.height));
  if (!context) return nullptr;
  if (auto color = TRColorFromValue(request.bcolor)) context->fill(*color);
  TRImageRef icon = TRCreateThumbnailFromFile(*file, request.width, request.height);
  if (!icon || !context->drawImage(*icon, 0, 0, context->width(), context->height())) return nullptr;
  return context->createImage();
}

}  // namespace

bool ico_scale(const scale_args &request, TRErrorObject *error) {
  if (!TRCreateURL(&request.spath, request.ftype == TRFileTypeValue(TRFileType::Folder))) return TRSetError(error, "Error creating source URL");
  TRImageRef image = TRContentThumbnail(request.spath, request.ftype == TRFileTypeValue(TRFileType::Folder), request.width, request.height);
  if (!image) image = drawIcon(request);
  if (!image) return TRSetError(error, "Unable to create icon");
  // Transparent parts of a content thumbnail go onto the same colour.
  return TRSaveImage(*image, &request.tpath, kTRTypeJPEG, request.bcolor, error);
}
