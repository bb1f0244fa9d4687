// The agent's JSON reader and writer.
//
// The reader is strict: no comments, only space, tab, carriage return and
// line feed between tokens and after the top-level value, valid UTF-8 only.
// Integers without fraction or exponent are 64-bit (signed when negative,
// unsigned otherwise); numbers with a fraction or exponent are doubles. A
// fault is described by a fixed text naming the first problem found.
//
// The writer gives one line (compact) or an indented form with sorted keys
// (pretty); floating-point numbers use "%.17g".
#pragma once

#include <string>
#include <string_view>

#include "core/tr_value.h"

// Deepest nesting of arrays and objects the reader accepts.
inline constexpr int kTRJsonMaxDepth = 512;

enum TRJsonWriteOptions : int {
  kTRJsonCompact = 0,
  kTRJsonPretty = 1,
};

// Parses `text`. On failure returns false and sets `error` to the fault text.
bool TRJsonParse(std::string_view text, TRValue &out, std::string &error);

// Appends the serialised value to `out`. Returns false (with `out` in an
// unspecified state) for a value JSON cannot carry: a non-finite double.
bool TRJsonWrite(const TRValue &value, int options, std::string &out);
