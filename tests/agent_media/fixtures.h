// Media fixtures made on the fly with the image library, and readers for
// the JPEG files the agent writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trovia::test {

// Starts the image library for the test process.
void InitImages();

// `size` zero bytes, deflated with the zlib wrapper.
std::string DeflatedZeros(size_t size);

// A w x h image with a horizontal gradient, saved by the file's suffix
// (".jpg", ".png", ".tif", ".webp", ...). `orientation` 0 writes none; a
// JPEG is progressive when `progressive`.
void MakeImage(const std::string &path, int w, int h, int orientation = 0, bool progressive = false);
// A 3-band sRGB image of one colour, RGBA when `alpha` (left half opaque,
// right half fully transparent).
void MakeSolid(const std::string &path, int w, int h, uint32_t rgb, bool alpha = false);
void MakeGrey(const std::string &path, int w, int h);
// A JPEG of one colour with strong noise over it (as a photograph's grain),
// about a third of a byte a pixel: its average colour stays `rgb`.
void MakeNoisyJpeg(const std::string &path, int w, int h, uint32_t rgb);
// A grey PNG or TIFF (by the suffix) stored with `bits` bits a sample.
void MakeGreyBits(const std::string &path, int w, int h, int bits);
// A gradient written by ImageMagick in `format` ("bmp", "tga", "pcx",
// "psd"), as grey when `grey`, else RGB.
void MakeMagick(const std::string &path, int w, int h, const std::string &format, bool grey = false);
// A small JPEG whose EXIF block holds `fields`, each an image library field
// name ("exif-ifd0-Make") and its value as written ("Canon", "1/125").
void MakeExifJpeg(const std::string &path, const std::vector<std::pair<std::string, std::string>> &fields);
void MakeCmykJpeg(const std::string &path, int w, int h);
void MakeLab16Tiff(const std::string &path, int w, int h);
void MakePalettePng(const std::string &path, int w, int h);
// A TIFF of several pages, each half the size of the one before.
void MakeHalvingTiff(const std::string &path, int w, int h, int pages);
// A HEIC file of one colour whose embedded thumbnail (of side `thumbSide`)
// is of another colour.
void MakeHeicWithThumbnail(const std::string &path, int side, uint32_t rgb, int thumbSide, uint32_t thumbRgb);
// A DNG as cameras write it: a first directory holding a small rendered
// preview (the gradient, pw x ph, 8-bit RGB, with `orientation`), and a
// sub-directory describing the raw picture of rw x rh (its data left
// empty) with a default crop of cw x ch (none when zero).
void MakeDng(const std::string &path, int pw, int ph, int rw, int rh, int cw, int ch, int orientation);
// A DNG whose first image is the raw picture itself, as some converters
// and phones write it: a w x h Bayer mosaic, bright on its left half and
// dark on its right, with `orientation`; and, where previewWidth is not
// zero, the camera's preview beside it, a magenta JPEG of that size.
void MakeRawDng(const std::string &path, int w, int h, int orientation, int previewWidth = 0, int previewHeight = 0);
// An ICO file holding square PNG images of the given sides, in that order.
void MakeIco(const std::string &path, const std::vector<int> &sides);

struct Picture {
  int width = 0;
  int height = 0;
  int bands = 0;
  std::string loader;
};
Picture ReadPicture(const std::string &path);
// The pixel at (x, y) as 0xRRGGBB (grey repeated in each component).
uint32_t PixelAt(const std::string &path, int x, int y);
// The mean difference (0-255 a component) between the picture at `path` and
// the image library's own thumbnail of `source` fitted inside w x h, both
// as sRGB; -1 when their sides differ.
double DifferenceFromLibraryThumbnail(const std::string &path, const std::string &source, int w, int h);
// The same for a part of the picture: `source` upright, scaled to a longer
// side of `side`, from (x, y), w x h (cut at its edges).
double DifferenceFromLibraryRegion(const std::string &path, const std::string &source, int side, int x, int y, int w,
                                   int h);
// True when every component of a and b differs by at most `tolerance`.
bool Near(uint32_t a, uint32_t b, int tolerance = 12);

}  // namespace trovia::test
