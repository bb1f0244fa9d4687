// What a photograph's EXIF fields say about how it was taken: when, with
// which camera and lens, the exposure, and where. Read from the fields the
// image library makes of a file's EXIF block (img_exif.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct TRPhotoFacts {
  std::optional<std::string> make;    // camera maker
  std::optional<std::string> model;   // camera model
  std::optional<std::string> lens;    // lens model
  // When it was taken, as the camera's clock said: "YYYY-MM-DDTHH:MM:SS",
  // with the offset from UTC ("+01:00") where the file records one.
  std::optional<std::string> taken;
  std::optional<double> exposure;     // exposure time in seconds
  std::optional<double> fnumber;      // aperture as an f-number
  std::optional<int64_t> iso;         // ISO speed
  std::optional<double> focal;        // focal length in millimetres
  std::optional<double> latitude;     // degrees, north positive
  std::optional<double> longitude;    // degrees, east positive
  std::optional<double> altitude;     // metres above sea level
};

struct _VipsImage;
// The photo facts of an opened image; empty fields where the file has no
// such tag or one that does not make sense (a zero denominator, a date of
// zeros, text that is not UTF-8).
TRPhotoFacts TRReadPhotoFacts(struct _VipsImage *image);

// The raw value of one EXIF field as the image library gives it:
// "<value> (<as read>, <type>, <n> components, <m> bytes)"; for text the
// text itself. Empty when the field does not have that form.
std::string TRExifRawValue(const std::string &field);
