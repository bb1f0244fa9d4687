// Turning one request line into one reply line.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/tr_value.h"

// Reply serialisation options: kTRJsonPretty when standard input is a
// terminal, else compact.
extern int sopts;
// The one shared, empty argument dictionary.
const TRValue &TREmptyArgs();

// Handles one complete line (without its line feed) and writes exactly one
// reply line to standard output, whatever the line holds. Returns false when
// the reply could not be written (standard output is closed).
bool TRHandleLine(const char *bytes, size_t length);

// Handles one non-empty line; exceptions propagate to TRHandleLine. Returns
// false when the reply could not be written.
bool processBuffer(const char *bytes, size_t length);
// key=value pairs joined by '&', taken literally (no percent-decoding).
TRValue parseQueryString(std::optional<std::string_view> query);
// Both return false when the reply could not be written.
bool sendResponse(const TRValue &result);
bool sendError(std::string_view message);
