// A thumbnail request as the scale command reads it.
#pragma once

#include <cstdint>
#include <string>

// A thumbnail request, filled by the scale command: source and target
// paths, then the file type, media type, image or page index, size,
// background colour value and orientation.
struct scale_args {
  std::string spath;
  std::string tpath;
  int32_t ftype = 0;
  int32_t mtype = 0;
  int32_t index = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t bcolor = 0;
  int32_t orn = 0;
};
