// Property lists (XML and binary) to JSON values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/tr_cmd.h"

// Deepest nesting of dictionaries and arrays a property list may have.
inline constexpr int kTRPlistMaxDepth = 256;
// Largest property-list file the command reads.
inline constexpr int64_t kTRPlistMaxFileSize = int64_t{256} << 20;

// Reads a whole property list: binary or XML by its first bytes, else the
// old text form. Data values
// become null, dates ISO 8601 UTC strings, non-finite reals null. On failure
// returns false and sets `error` to a text naming the cause.
bool TRPlistParse(std::string_view bytes, TRValue &out, std::string &error);
bool TRPlistParseXML(std::string_view bytes, TRValue &out, std::string &error);
bool TRPlistParseBinary(std::string_view bytes, TRValue &out, std::string &error);
bool TRPlistParseText(std::string_view bytes, TRValue &out, std::string &error);

// "2001-01-01T00:00:00Z" for a time in seconds since 2001-01-01 00:00:00
// UTC; fractions of a second are kept to the microsecond. None for a time
// that is not finite or lies outside the years 1 to 9999.
std::optional<std::string> TRPlistDateString(double secondsSince2001);
// Seconds since 2001-01-01 00:00:00 UTC for an XML date
// ("YYYY-MM-DDTHH:MM:SS" with an optional fraction and an optional "Z"; the
// time part may be left out). None when the text is not such a date.
std::optional<double> TRPlistParseDate(std::string_view text);

// Bytes of the input quoted in an error text: printable ASCII as it is,
// anything else as \xNN, so that error texts stay valid UTF-8.
std::string TRPlistPrintable(std::string_view bytes);

TRResult cmd_plist(const char *name, const TRValue &args);
