// The vocabulary the agent's commands share: argument getters, property
// getters, value constructors, error objects and a file-size probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tr_value.h"
#include "trovia/error.h"

inline constexpr const char *kTRErrorDomain = trovia::kErrorDomain;

// The agent's failure value: the error type every program shares. Errors
// made here have the domain "Trovia" and code 0; a platform service's
// errors may carry another domain and code.
using TRErrorObject = trovia::Error;

// Reads a number (a boolean counts as 0 or 1) as a 32-bit signed integer;
// a double is truncated toward zero, values outside the 32-bit range are
// clamped to it. Anything else gives `def` with `*found` false.
int32_t TRMapGetInt(const TRValue &dict, std::string_view key, int32_t def, bool *found = nullptr);
// A string of length at least 1 without a NUL character, else null; the
// command then answers its own invalid-argument error.
const std::string *TRMapGetStr(const TRValue &dict, std::string_view key);

// Property dictionaries (facts that a platform service reports): a number
// that converts to a 32-bit integer without loss, else 0 with `*found`
// false; any string, empty included.
int32_t TRDictionaryGetInt(const TRValue &props, std::string_view key, bool *found = nullptr);
const std::string *TRDictionaryGetStr(const TRValue &props, std::string_view key);

inline TRValue TRCreateDictionary(size_t /*capacityHint*/) { return TRValue::object(); }
inline TRValue TRCreateInt(int32_t value) { return TRValue(static_cast<long long>(value)); }
inline TRValue TRCreateDouble(double value) { return TRValue(value); }
// A file URL ("file:///a%20b") for a POSIX path, with a trailing slash when
// marked as a directory; none when no path is given.
std::optional<std::string> TRCreateURL(const std::string *path, bool isDirectory);

TRErrorObject TRError(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Stores a new error in `slot` when one is given; always returns false.
bool TRSetError(TRErrorObject *slot, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Size of a regular file (symbolic links followed), else -1.
int64_t TRFileSize(const char *path);
