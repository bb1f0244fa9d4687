// Small PDF documents written by the tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace trovia::test {

struct PdfPage {
  double mediaWidth = 612, mediaHeight = 792;
  // x0 y0 x1 y1 of the crop box; empty: none (the media box).
  std::vector<double> crop;
  int rotate = 0;
  // How many times the page also draws one grey image of 12000 x 12000
  // pixels over itself: about 140 KB in the file, and for each draw many
  // times more processor time than an ordinary page.
  int heavyDraws = 0;
  // How many times the page paints an axial shading over its whole crop
  // box: a few bytes in the file, and milliseconds of drawing each.
  int shadings = 0;
  // A JPEG picture (the file's bytes) drawn over the whole crop box.
  std::string jpeg;
  int jpegWidth = 0, jpegHeight = 0;
};

struct PdfLayout {
  std::vector<PdfPage> pages;
  // Info entries with their raw PDF values: "(text)" or "<FEFF...>".
  std::map<std::string, std::string> info;
  // A standard security handler whose user password is not empty.
  bool encrypted = false;
  // Cut the file before its cross-reference table and trailer.
  bool dropTrailer = false;
  // Bytes of an object that no page uses, to make the file larger.
  size_t padding = 0;
};

// Each page is painted blue over its crop box, with a red square of a
// quarter of the box's width in its top-left corner.
std::string BuildPdf(const PdfLayout &layout);

}  // namespace trovia::test
