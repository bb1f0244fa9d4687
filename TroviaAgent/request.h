// Turning one request line into one reply line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "cmd/tr_value.h"

// Reply serialisation options: kTRJsonPretty when standard input is a
// terminal, else compact.
extern int sopts;
// The one shared, empty argument dictionary.
const TRValue &TREmptyArgs();

// Handles one complete line (without its line feed) and writes exactly one
// reply line to standard output, whatever the line holds.
void TRHandleLine(const char *bytes, size_t length);

// Handles one non-empty line; exceptions propagate to TRHandleLine.
void processBuffer(const char *bytes, size_t length);
// key=value pairs joined by '&', taken literally (no percent-decoding).
TRValue parseQueryString(std::optional<std::string_view> query);
void sendResponse(const TRValue &result);
void sendError(std::string_view message);
