// Reader for the simple key-and-value text files of the desktop application
// (message catalogues, the media server's pid file): one flat map per file,
// no sections, no quoting, no inline comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "trovia/error.h"

namespace trovia::ini {

using Map = std::unordered_map<std::string, std::string>;

// Text encodings a file may be read in; numbered like the desktop's
// string-encoding constants. Only UTF-8 is known.
enum Encoding { kUTF8 = 4 };

// Reads and decodes the whole file. No value (and `error` filled) when the
// file cannot be read or is not valid text in `encoding`; a readable file
// without a valid line gives an empty map.
std::optional<Map> ParseFile(const std::string &path, int encoding, Error *error);

// The same for text already in memory; no value when it is not valid UTF-8.
std::optional<Map> ParseText(std::string_view text, Error *error);

// Adds at most one entry for one line given without its line terminator.
void ParseLine(std::string_view line, Map &target);

}  // namespace trovia::ini
