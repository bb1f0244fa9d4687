// Content thumbnails of any file by the freedesktop thumbnail standard: a
// valid cached thumbnail, or else the thumbnailer registered for the file's
// content type, run without a shell in a private folder with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "img_utl.h"

// One thumbnailer entry (a *.thumbnailer key file).
struct TRThumbnailer {
  std::string tryExec;
  std::vector<std::string> exec;  // the Exec line split into arguments, field codes kept
  std::vector<std::string> mimeTypes;
};

// Parses the text of a *.thumbnailer file; null when it has no usable entry.
std::optional<TRThumbnailer> TRParseThumbnailer(const std::string &text);
// The argument vector for one file: %i the path, %u its URI, %o the output
// path, %s the size, %% a percent sign. Null on an unknown field code.
std::optional<std::vector<std::string>> TRExpandThumbnailerExec(const std::vector<std::string> &exec,
                                                                const std::string &input, const std::string &uri,
                                                                const std::string &output, int size);
// The text chunks (tEXt) of a PNG file's bytes, up to its image data.
std::map<std::string, std::string> TRPngTextChunks(const std::string &bytes);

// How long a thumbnailer may run before it is killed.
inline constexpr std::chrono::milliseconds kTRThumbnailerTimeLimit{5000};

// A content thumbnail of the file or folder at `path`, no larger than
// maxWidth x maxHeight with its aspect ratio kept, or null when there is none.
TRImageRef TRContentThumbnail(const std::string &path, bool isFolder, int32_t maxWidth, int32_t maxHeight);
