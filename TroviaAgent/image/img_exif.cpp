/*
 * Turns the EXIF fields that libvips attaches to an image into checked photo facts. Each field
 * arrives as a formatted string; TRExifRawValue cuts the stored value out of it, and small parsers
 * then read that as text, rationals, a date or an angle. A value that is missing, malformed or out
 * of range becomes an empty optional, never an error, so one bad field does not spoil the others.
 * Only the GPS facts depend on each other.
 */
#include "image/img_exif.h"

#include <vips/vips.h>

#include <cmath>
#include <cstdlib>
#include <cctype>
#include <string_view>
#include <vector>

namespace {

// Text longer than this is no camera or lens name.
constexpr size_t kMaxText = 200;

// The library keeps these fields as strings of its own type: read as text.
std::optional<std::string> field(VipsImage *image, const char *name) {
  if (vips_image_get_typeof(image, name) == 0) return std::nullopt;
  char *text = nullptr;
  if (vips_image_get_as_string(image, name, &text) != 0 || !text) {
    // libvips collects its messages in a shared buffer; left there, this one would show up in the
    // report of a later, unrelated failure.
    vips_error_clear();
    return std::nullopt;
  }
  std::string raw = TRExifRawValue(text);
  g_free(text);
  if (raw.empty()) return std::nullopt;
  return raw;
}

// Text as people read it: without the padding cameras leave, UTF-8 and
// without control characters, else nothing.
std::optional<std::string> text(VipsImage *image, const char *name) {
  std::optional<std::string> raw = field(image, name);
  if (!raw) return std::nullopt;
  std::string t = *raw;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  size_t start = t.find_first_not_of(' ');
  // A value of blanks only ends here, as nothing is left after trimming. The length is checked
  // with leading spaces still counted.
  if (start == std::string::npos || t.size() > kMaxText) return std::nullopt;
  t = t.substr(start);
  if (!g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) return std::nullopt;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return t;
}

// The rationals of a field ("28/10", "52/1 31/1 1234/100") as numbers;
// empty when one of them is not a rational with a denominator.
std::vector<double> rationals(VipsImage *image, const char *name) {
  // An empty result means either a missing field or a bad one; callers tell neither apart and just
  // check the number of values they need. "28/10" gives {2.8}.
  std::optional<std::string> raw = field(image, name);
  std::vector<double> out;
  if (!raw) return out;
  const char *p = raw->c_str();
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char *end = nullptr;
    long long n = std::strtoll(p, &end, 10);
    if (end == p || *end != '/') return {};
    p = end + 1;
    // strtoll would skip blanks and accept a plus sign, so "28/ 10" has to be refused before it is
    // called.
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '-') return {};
    long long d = std::strtoll(p, &end, 10);
    // A rational must end at a space or at the end of the text. A zero denominator, as in "0/0",
    // discards the whole field instead of dividing by it.
    if (end == p || (*end && *end != ' ') || d == 0) return {};
    out.push_back(static_cast<double>(n) / static_cast<double>(d));
    p = end;
  }
  return out;
}

std::optional<double> positive(VipsImage *image, const char *name) {
  std::vector<double> r = rationals(image, name);
  // Exactly one value above zero is accepted, so an exposure of "0/1" counts as unknown.
  if (r.size() != 1 || !(r[0] > 0) || !std::isfinite(r[0])) return std::nullopt;
  return r[0];
}

// Degrees from degrees, minutes and seconds, negative for `negativeRef`
// ("S" or "W").
std::optional<double> degrees(VipsImage *image, const char *name, const char *refName, char negativeRef,
                              double limit) {
  std::vector<double> dms = rationals(image, name);
  if (dms.size() != 3) return std::nullopt;
  // "52/1 31/1 1234/100" gives 52 + 31/60 + 12.34/3600, about 52.52009.
  double value = dms[0] + dms[1] / 60 + dms[2] / 3600;
  // Written as a negated range so that NaN is refused too. The sign is applied only afterwards, so
  // the check sees the plain angle.
  if (!(value >= 0 && value <= limit)) return std::nullopt;
  std::optional<std::string> ref = text(image, refName);
  // Adding 32 gives the lower-case ASCII letter, so "s" works like "S". Without a reference the
  // value stays positive.
  if (ref && !ref->empty() && ((*ref)[0] == negativeRef || (*ref)[0] == negativeRef + 32)) value = -value;
  return value;
}

bool digitsAt(std::string_view t, size_t at, size_t n) {
  // Positions past the end count as no digit, so short text fails instead of being read out of
  // bounds.
  for (size_t i = at; i < at + n; ++i)
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  return true;
}

// Checks nothing itself: digitsAt must have approved the same range first.
int number(std::string_view t, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// "2026:01:02 14:05:09" as "2026-01-02T14:05:09"; a date of zeros or
// blanks (a camera whose clock was never set) is none.
std::optional<std::string> isoDate(VipsImage *image, const char *name, const char *offsetName) {
  std::optional<std::string> raw = text(image, name);
  if (!raw) return std::nullopt;
  std::string_view t = *raw;
  // The length is tested first, which makes the fixed positions after it valid to index.
  bool shaped = t.size() == 19 && digitsAt(t, 0, 4) && t[4] == ':' && digitsAt(t, 5, 2) && t[7] == ':' &&
                digitsAt(t, 8, 2) && t[10] == ' ' && digitsAt(t, 11, 2) && t[13] == ':' && digitsAt(t, 14, 2) &&
                t[16] == ':' && digitsAt(t, 17, 2);
  if (!shaped) return std::nullopt;
  int month = number(t, 5, 2), day = number(t, 8, 2);
  if (number(t, 0, 4) < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  // Second 60 is let through for leap seconds.
  if (number(t, 11, 2) > 23 || number(t, 14, 2) > 59 || number(t, 17, 2) > 60) return std::nullopt;
  std::string out(t);
  out[4] = out[7] = '-';
  out[10] = 'T';
  std::optional<std::string> offset = text(image, offsetName);
  // Only an offset shaped like "+02:00" is appended, giving "2026-01-02T14:05:09+02:00". With any
  // other, the time is kept without a zone.
  if (offset && offset->size() == 6 && ((*offset)[0] == '+' || (*offset)[0] == '-') && digitsAt(*offset, 1, 2) &&
      (*offset)[3] == ':' && digitsAt(*offset, 4, 2))
    out += *offset;
  return out;
}

}  // namespace

// Expects "<value> (<as read>, <type>, <n> components, <m> bytes)" and returns the first part, or
// an empty string when the tail does not match. It is read from the end because the value may
// itself hold commas and brackets.
std::string TRExifRawValue(const std::string &field) {
  // The tail ", <type>, <n> components, <m> bytes)", read from the end.
  std::string_view t = field;
  auto drop = [&t](std::string_view end) {
    if (!t.ends_with(end)) return false;
    t.remove_suffix(end.size());
    return true;
  };
  auto dropWhile = [&t](auto is) {
    size_t n = 0;
    while (n < t.size() && is(static_cast<unsigned char>(t[t.size() - 1 - n]))) ++n;
    t.remove_suffix(n);
    return n > 0;
  };
  auto digit = [](unsigned char c) { return std::isdigit(c) != 0; };
  auto letter = [](unsigned char c) { return std::isalpha(c) != 0; };
  bool tail = drop(")") && (drop(" bytes") || drop(" byte")) && dropWhile(digit) && drop(", ") &&
              (drop(" components") || drop(" component")) && dropWhile(digit) && drop(", ") && dropWhile(letter) &&
              drop(", ");
  if (!tail) return {};
  std::string both(t);  // "<value> (<as read>"
  // Text is read as it is stored: both halves are the same.
  if (both.size() >= 2 && both.size() % 2 == 0) {
    // Two equal halves around " (" always make an even length. "A (B) (A (B)" has 12 characters,
    // so half is 5 and the value is "A (B)"; cutting at the first " (" would leave just "A".
    size_t half = (both.size() - 2) / 2;
    if (both.compare(half, 2, " (") == 0 && both.compare(0, half, both, half + 2, half) == 0)
      return both.substr(0, half);
  }
  // Numbers are shown differently in the two halves: "28/10 (f/2.8" gives "28/10".
  size_t open = both.find(" (");
  return open == std::string::npos ? std::string() : both.substr(0, open);
}

TRPhotoFacts TRReadPhotoFacts(VipsImage *image) {
  TRPhotoFacts f;
  if (!image) return f;
  f.make = text(image, "exif-ifd0-Make");
  f.model = text(image, "exif-ifd0-Model");
  f.lens = text(image, "exif-ifd2-LensModel");
  f.taken = isoDate(image, "exif-ifd2-DateTimeOriginal", "exif-ifd2-OffsetTimeOriginal");
  // The digitizing time stands in for a missing or unusable capture time, together with its own
  // offset field.
  if (!f.taken) f.taken = isoDate(image, "exif-ifd2-DateTimeDigitized", "exif-ifd2-OffsetTimeDigitized");
  f.exposure = positive(image, "exif-ifd2-ExposureTime");
  f.fnumber = positive(image, "exif-ifd2-FNumber");
  f.focal = positive(image, "exif-ifd2-FocalLength");
  if (std::optional<std::string> iso = text(image, "exif-ifd2-ISOSpeedRatings")) {
    char *end = nullptr;
    long long n = std::strtoll(iso->c_str(), &end, 10);
    // The whole text must be one number: "100" passes, "100 200" does not.
    if (end && *end == '\0' && n > 0 && n < 10000000) f.iso = n;
  }
  f.latitude = degrees(image, "exif-ifd3-GPSLatitude", "exif-ifd3-GPSLatitudeRef", 'S', 90);
  f.longitude = degrees(image, "exif-ifd3-GPSLongitude", "exif-ifd3-GPSLongitudeRef", 'W', 180);
  // Half a position is useless, so either both coordinates are kept or neither.
  if (!f.latitude || !f.longitude) f.latitude = f.longitude = std::nullopt;
  std::vector<double> alt = rationals(image, "exif-ifd3-GPSAltitude");
  // Altitude is reported only beside a valid position.
  if (f.latitude && alt.size() == 1 && std::isfinite(alt[0])) {
    std::optional<std::string> below = field(image, "exif-ifd3-GPSAltitudeRef");
    // Reference 1 means below sea level, so the height turns negative; a missing reference leaves
    // it as stored.
    f.altitude = below && *below == "1" ? -alt[0] : alt[0];
  }
  return f;
}
