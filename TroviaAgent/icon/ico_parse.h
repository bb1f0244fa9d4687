// Parsers for the outside input that content thumbnails read: thumbnailer
// entries (*.thumbnailer key files) and the text chunks of cached PNG
// thumbnails.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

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
// The text chunks (tEXt, zTXt, iTXt) of a PNG file's bytes, up to its image
// data.
std::map<std::string, std::string> TRPngTextChunks(const std::string &bytes);
