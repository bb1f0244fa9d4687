// Image files as media: the image type test, the readable formats, the facts
// of one image and its JPEG thumbnail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image/img_source.h"
#include "media/media_protocol.h"
#include "core/osx_utl.h"
#include "core/tr_value.h"

// True when the file name extension (no dot) names an image type.
bool is_image(const std::string &extension);
// [description, preferred extension] for every readable image format.
TRValue img_formats();
// Adds the facts of image `index` of the file to `result`.
bool img_info(TRValue &result, const std::string *path, int32_t index, TRErrorObject *error);
// The image of a multi-image file that best fits the requested size.
int32_t img_find_index(const TRImageSource &source, const scale_args &request, size_t count, bool *exact);
// Writes a JPEG thumbnail of the requested image to request.tpath.
bool img_scale(const scale_args &request, TRErrorObject *error);

// A part of an image at a scale (TRImageSource::createRegion), for a
// viewer zoomed past the whole picture's largest view.
struct region_args {
  std::string spath, tpath;
  int32_t index = 0;
  int32_t side = 0;  // the whole picture's longer side at that scale
  int32_t x = 0, y = 0, width = 0, height = 0;
};
// The most pixels a part may have (an 8192 px square).
inline constexpr int64_t kTRRegionMaxPixels = int64_t{8192} * 8192;
bool img_region_args(const TRValue &args, region_args &request, TRErrorObject *error);
// Writes the part as a JPEG to request.tpath.
bool img_region(const region_args &request, TRErrorObject *error);
