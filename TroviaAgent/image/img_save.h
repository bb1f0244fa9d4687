// Writing images as JPEG files (img_jpeg.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "image/img_source.h"
#include "core/osx_utl.h"

// The only target type the agent writes.
inline constexpr const char kTRTypeJPEG[] = "public.jpeg";

// The quality of every JPEG file the agent writes.
inline constexpr double kTRJpegQuality = 0.65;

// Writes `image` to `path` as JPEG, flattening transparency onto `bcolor`
// (a colour value; white when negative, the colour a transparent area shows
// on a page or a web view). The file appears at `path` only when it is
// complete.
bool TRSaveImage(const TRImage &image, const std::string *path, const char *type, int32_t bcolor,
                 TRErrorObject *error);

