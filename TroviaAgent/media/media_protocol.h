// The media part of the agent's wire protocol, written once: the media and
// file types that minfo reports and scale is asked to draw, and scale's
// arguments, each key with the field of the request it fills. The media
// server's side of the same is its lib/protocol.js; `TroviaAgent -protocol`
// prints this one (media_protocol_value) so that a test holds the two
// together.
#pragma once

#include <cstdint>
#include <string>

#include "core/tr_id.h"
#include "core/tr_value.h"

// What minfo reports as `mtype` and what scale is asked to draw.
enum class TRMediaType : int32_t {
  Other = 0,  // drawn as the file's icon or content thumbnail
  Image = 1,
  PDF = 8,
};

// What minfo reports as `ftype`: nothing it can examine, a regular file, a
// folder.
enum class TRFileType : int32_t {
  None = 0,
  File = 1,
  Folder = 2,
};

inline constexpr int32_t TRMediaTypeValue(TRMediaType type) { return static_cast<int32_t>(type); }
inline constexpr int32_t TRFileTypeValue(TRFileType type) { return static_cast<int32_t>(type); }

// A thumbnail request as the scale command reads it: source and target
// paths, then the file type, media type, image or page index (-1: the
// image that fits the size best), size, background colour value and
// orientation.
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

// One argument of scale: its key and the text or number it fills.
struct TRScaleArg {
  const char *key;
  std::string scale_args::*text;
  int32_t scale_args::*number;
};

// scale's arguments, all required, in the order they are read.
inline constexpr TRScaleArg kScaleArgs[] = {
    {"spath", &scale_args::spath, nullptr},   {"tpath", &scale_args::tpath, nullptr},
    {id_ftype, nullptr, &scale_args::ftype},  {id_mtype, nullptr, &scale_args::mtype},
    {id_index, nullptr, &scale_args::index},  {id_width, nullptr, &scale_args::width},
    {id_height, nullptr, &scale_args::height}, {"bcolor", nullptr, &scale_args::bcolor},
    {id_orn, nullptr, &scale_args::orn},
};

template <typename T>
struct TRNamedType {
  const char *name;
  T type;
};

inline constexpr TRNamedType<TRMediaType> kMediaTypes[] = {
    {"other", TRMediaType::Other}, {"image", TRMediaType::Image}, {"pdf", TRMediaType::PDF}};
inline constexpr TRNamedType<TRFileType> kFileTypes[] = {
    {"none", TRFileType::None}, {"file", TRFileType::File}, {"folder", TRFileType::Folder}};

// The above as one JSON value: {"scale": [keys in order], "mtype": {name:
// value}, "ftype": {name: value}}.
TRValue media_protocol_value();
