/*
 * Reads command arguments and reported properties out of TRValue dictionaries, and builds the
 * error objects and file URLs that go with them. The getters for command arguments are lenient
 * with numbers and strict with strings: they clamp a number to 32 bits and refuse an empty string.
 * The property getters do the reverse, refusing a number that does not fit and passing an empty
 * string on. Both error makers format their text through one printf-style helper. The functions
 * keep no state between calls.
 */
#include "core/osx_utl.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <limits>

namespace {

// Formats into a stack buffer first and allocates a second, exact buffer only when the text does
// not fit. A formatting error gives an empty string.
std::string vformat(const char *format, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets the copy and `ap` stays fresh for
  // the second pass.
  va_copy(copy, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // `n` leaves out the terminating NUL: 255 characters still fit in `small`, 256 need `big`.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), format, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

int32_t clampToInt32(double d) {
  // NaN and out-of-range values are dealt with before the cast, because converting them to int32_t
  // is undefined behaviour.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

}  // namespace

int32_t TRMapGetInt(const TRValue &dict, std::string_view key, int32_t def, bool *found) {
  const TRValue *v = dict.find(key);
  if (!v || !v->isNumber()) {
    if (found) *found = false;
    return def;
  }
  // Set before the conversion, so a clamped value also counts as found: 3000000000 gives
  // 2147483647 with `*found` true.
  if (found) *found = true;
  switch (v->type()) {
    case TRValue::Type::Bool: return v->boolValue() ? 1 : 0;
    case TRValue::Type::Int: {
      int64_t i = v->intValue();
      if (i > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
      if (i < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
      return static_cast<int32_t>(i);
    }
    case TRValue::Type::UInt: {
      uint64_t u = v->uintValue();
      return u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                            : static_cast<int32_t>(u);
    }
    default: return clampToInt32(v->doubleValue());
  }
}

const std::string *TRMapGetStr(const TRValue &dict, std::string_view key) {
  const TRValue *v = dict.find(key);
  if (!v || !v->isString() || v->string().empty()) return nullptr;
  // Every string argument ends up as a C string (a path, a bus name), which
  // would silently end at the NUL: "a.jpg\0.pdf" would open a.jpg as a PDF.
  if (v->string().find('\0') != std::string::npos) return nullptr;
  // The pointer refers to the string inside `dict`, so it is good only while that entry lives
  // unchanged.
  return &v->string();
}

int32_t TRDictionaryGetInt(const TRValue &props, std::string_view key, bool *found) {
  const TRValue *v = props.find(key);
  if (found) *found = false;
  if (!v || !v->isNumber()) return 0;
  double d = v->numberAsDouble();
  if (v->type() == TRValue::Type::Int || v->type() == TRValue::Type::UInt || v->type() == TRValue::Type::Bool) {
    // The range is tested on the stored integer itself. What passes fits in 32 bits, which a
    // double holds exactly, so the cast from `d` loses nothing.
    bool fits = v->type() == TRValue::Type::Bool ||
                (v->type() == TRValue::Type::Int && v->intValue() >= std::numeric_limits<int32_t>::min() &&
                 v->intValue() <= std::numeric_limits<int32_t>::max()) ||
                (v->type() == TRValue::Type::UInt &&
                 v->uintValue() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()));
    if (!fits) return 0;
    if (found) *found = true;
    return static_cast<int32_t>(d);
  }
  // NaN is refused here too, since it compares unequal to itself. 2.0 passes and 2.5 does not.
  if (std::trunc(d) != d || d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max())
    return 0;
  if (found) *found = true;
  return static_cast<int32_t>(d);
}

const std::string *TRDictionaryGetStr(const TRValue &props, std::string_view key) {
  const TRValue *v = props.find(key);
  return v && v->isString() ? &v->string() : nullptr;
}

std::optional<std::string> TRCreateURL(const std::string *path, bool isDirectory) {
  if (!path) return std::nullopt;
  static const char hex[] = "0123456789ABCDEF";
  std::string url = "file://";
  // Bytes are taken as unsigned so that `c >> 4` stays within 0 to 15. A UTF-8 "é" (C3 A9) becomes
  // %C3%A9.
  for (unsigned char c : *path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  if (isDirectory && (url.empty() || url.back() != '/')) url += '/';
  return url;
}

TRErrorObject TRError(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  TRErrorObject e;
  e.description = vformat(format, ap);
  va_end(ap);
  return e;
}

bool TRSetError(TRErrorObject *slot, const char *format, ...) {
  if (!slot) return false;
  va_list ap;
  va_start(ap, format);
  // The text is built in a local object first, so a format argument may point into the old
  // description in `*slot`.
  TRErrorObject e;
  e.description = vformat(format, ap);
  va_end(ap);
  *slot = std::move(e);
  return false;
}

int64_t TRFileSize(const char *path) {
  struct stat st;
  if (!path || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}
