#include "image/img_exif.h"

#include <vips/vips.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <vector>

namespace {

// Text longer than this is no camera or lens name.
constexpr size_t kMaxText = 200;

// The library keeps these fields as strings of its own type: read as text.
std::optional<std::string> field(VipsImage *image, const char *name) {
  if (vips_image_get_typeof(image, name) == 0) return std::nullopt;
  char *text = nullptr;
  if (vips_image_get_as_string(image, name, &text) != 0 || !text) {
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
  std::optional<std::string> raw = field(image, name);
  std::vector<double> out;
  if (!raw) return out;
  static const std::regex kRational(R"(^\s*(-?\d+)/(-?\d+)\s*)");
  std::string rest = *raw;
  std::smatch m;
  while (!rest.empty() && std::regex_search(rest, m, kRational)) {
    double n = std::strtod(m[1].str().c_str(), nullptr), d = std::strtod(m[2].str().c_str(), nullptr);
    if (d == 0) return {};
    out.push_back(n / d);
    rest = m.suffix();
  }
  if (!rest.empty()) return {};
  return out;
}

std::optional<double> positive(VipsImage *image, const char *name) {
  std::vector<double> r = rationals(image, name);
  if (r.size() != 1 || !(r[0] > 0) || !std::isfinite(r[0])) return std::nullopt;
  return r[0];
}

// Degrees from degrees, minutes and seconds, negative for `negativeRef`
// ("S" or "W").
std::optional<double> degrees(VipsImage *image, const char *name, const char *refName, char negativeRef,
                              double limit) {
  std::vector<double> dms = rationals(image, name);
  if (dms.size() != 3) return std::nullopt;
  double value = dms[0] + dms[1] / 60 + dms[2] / 3600;
  if (!(value >= 0 && value <= limit)) return std::nullopt;
  std::optional<std::string> ref = text(image, refName);
  if (ref && !ref->empty() && ((*ref)[0] == negativeRef || (*ref)[0] == negativeRef + 32)) value = -value;
  return value;
}

// "2026:01:02 14:05:09" as "2026-01-02T14:05:09"; a date of zeros or
// blanks (a camera whose clock was never set) is none.
std::optional<std::string> isoDate(VipsImage *image, const char *name, const char *offsetName) {
  std::optional<std::string> raw = text(image, name);
  static const std::regex kDate(R"(^(\d{4}):(\d\d):(\d\d) (\d\d):(\d\d):(\d\d)$)");
  std::smatch m;
  if (!raw || !std::regex_match(*raw, m, kDate)) return std::nullopt;
  int year = std::atoi(m[1].str().c_str()), month = std::atoi(m[2].str().c_str()), day = std::atoi(m[3].str().c_str());
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (std::atoi(m[4].str().c_str()) > 23 || std::atoi(m[5].str().c_str()) > 59 || std::atoi(m[6].str().c_str()) > 60)
    return std::nullopt;
  std::string out = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + "T" + m[4].str() + ":" + m[5].str() + ":" +
                    m[6].str();
  static const std::regex kOffset(R"(^[+-]\d\d:\d\d$)");
  if (std::optional<std::string> offset = text(image, offsetName); offset && std::regex_match(*offset, kOffset))
    out += *offset;
  return out;
}

}  // namespace

std::string TRExifRawValue(const std::string &field) {
  static const std::regex kTail(R"(, [A-Za-z]+, \d+ components?, \d+ bytes?\)$)");
  std::smatch m;
  if (!std::regex_search(field, m, kTail)) return {};
  std::string both = field.substr(0, static_cast<size_t>(m.position(0)));  // "<value> (<as read>"
  // Text is read as it is stored: both halves are the same.
  if (both.size() >= 2 && both.size() % 2 == 0) {
    size_t half = (both.size() - 2) / 2;
    if (both.compare(half, 2, " (") == 0 && both.compare(0, half, both, half + 2, half) == 0)
      return both.substr(0, half);
  }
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
  if (!f.taken) f.taken = isoDate(image, "exif-ifd2-DateTimeDigitized", "exif-ifd2-OffsetTimeDigitized");
  f.exposure = positive(image, "exif-ifd2-ExposureTime");
  f.fnumber = positive(image, "exif-ifd2-FNumber");
  f.focal = positive(image, "exif-ifd2-FocalLength");
  if (std::optional<std::string> iso = text(image, "exif-ifd2-ISOSpeedRatings")) {
    char *end = nullptr;
    long long n = std::strtoll(iso->c_str(), &end, 10);
    if (end && *end == '\0' && n > 0 && n < 10000000) f.iso = n;
  }
  f.latitude = degrees(image, "exif-ifd3-GPSLatitude", "exif-ifd3-GPSLatitudeRef", 'S', 90);
  f.longitude = degrees(image, "exif-ifd3-GPSLongitude", "exif-ifd3-GPSLongitudeRef", 'W', 180);
  if (!f.latitude || !f.longitude) f.latitude = f.longitude = std::nullopt;
  std::vector<double> alt = rationals(image, "exif-ifd3-GPSAltitude");
  if (f.latitude && alt.size() == 1 && std::isfinite(alt[0])) {
    std::optional<std::string> below = field(image, "exif-ifd3-GPSAltitudeRef");
    f.altitude = below && *below == "1" ? -alt[0] : alt[0];
  }
  return f;
}
