// The media types of the wire protocol: what minfo reports as `mtype` and
// what scale is asked to draw.
#pragma once

#include <cstdint>

enum class TRMediaType : int32_t {
  Other = 0,  // drawn as the file's icon or content thumbnail
  Image = 1,
  PDF = 8,
};

inline constexpr int32_t TRMediaTypeValue(TRMediaType type) { return static_cast<int32_t>(type); }
