// Content thumbnails of any file by the freedesktop thumbnail standard: a
// valid cached thumbnail, or else the thumbnailer registered for the file's
// content type, run without a shell, contained (ico_run.h), in a private
// folder with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "icon/ico_parse.h"
#include "image/img_source.h"

// How long a thumbnailer may run before it is killed.
inline constexpr std::chrono::milliseconds kTRThumbnailerTimeLimit{5000};

// A content thumbnail of the file or folder at `path`, no larger than
// maxWidth x maxHeight with its aspect ratio kept, or null when there is none.
TRImageRef TRContentThumbnail(const std::string &path, bool isFolder, int32_t maxWidth, int32_t maxHeight);
