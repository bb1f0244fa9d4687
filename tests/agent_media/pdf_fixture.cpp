/*
 * Builds a small PDF in memory as a string. Objects are first collected as text bodies, and their
 * place in the list gives the numbers they use to refer to each other. Only when the list is
 * complete are they written out one after another, recording each byte offset for the
 * cross-reference table and trailer that follow.
 */
#include "pdf_fixture.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "fixtures.h"

namespace trovia::test {

namespace {

// Fixed notation with three decimals, 612 giving "612.000", because PDF numbers may not use an
// exponent.
std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace

std::string BuildPdf(const PdfLayout &layout) {
  std::vector<std::string> objects;  // object n is objects[n - 1]
  auto add = [&](std::string body) {
    objects.push_back(std::move(body));
    return static_cast<int>(objects.size());
  };
  // Catalog and page tree take numbers 1 and 2 with empty bodies. Pages need the tree's number as
  // their parent, while the tree's own list of kids is known only after the loop, so both are
  // filled in then.
  int catalog = add("");
  int pages = add("");
  std::string kids;
  int heavyImage = 0;
  for (const PdfPage &p : layout.pages) {
    // PDF's y axis points up, so the top edge is box[3]. A 612 x 792 page without a crop box has q
    // = 153, and its red square starts at y = 639.
    std::vector<double> box = p.crop.empty() ? std::vector<double>{0, 0, p.mediaWidth, p.mediaHeight} : p.crop;
    double w = box[2] - box[0], h = box[3] - box[1], q = w / 4;
    std::string content = "0 0 1 rg " + num(box[0]) + " " + num(box[1]) + " " + num(w) + " " + num(h) +
                          " re f 1 0 0 rg " + num(box[0]) + " " + num(box[3] - q) + " " + num(q) + " " + num(q) +
                          " re f\n";
    std::string xobjects, shading;
    if (!p.jpeg.empty()) {
      int picture = add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(p.jpegWidth) + " /Height " +
                        std::to_string(p.jpegHeight) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter "
                        "/DCTDecode /Length " + std::to_string(p.jpeg.size()) + " >>\nstream\n" + p.jpeg +
                        "\nendstream");
      // An image fills the unit square, which cm stretches over the box. q and Q confine that
      // matrix to one draw; otherwise the next would be scaled on top of it.
      content += "q " + num(w) + " 0 0 " + num(h) + " " + num(box[0]) + " " + num(box[1]) + " cm /Pic Do Q\n";
      xobjects += " /Pic " + std::to_string(picture) + " 0 R";
    }
    if (p.shadings > 0) {
      shading = " /Shading << /Sh << /ShadingType 2 /ColorSpace /DeviceRGB /Coords [" + num(box[0]) + " 0 " +
                num(box[2]) + " 0] /Function << /FunctionType 2 /Domain [0 1] /C0 [1 1 0] /C1 [0 1 1] /N 1 >> "
                "/Extend [true true] >> >>";
      for (int i = 0; i < p.shadings; ++i) content += "/Sh sh\n";
    }
    if (p.heavyDraws > 0) {
      // Built by the first page that needs it and shared by later ones. Zero means not built yet,
      // since object numbers start at 1.
      if (!heavyImage) {
        const int side = 12000;
        std::string pixels = DeflatedZeros(size_t{side} * side);
        heavyImage = add("<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                         std::to_string(side) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode "
                         "/Length " + std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
      }
      for (int i = 0; i < p.heavyDraws; ++i)
        content += "q " + num(w) + " 0 0 " + num(h) + " " + num(box[0]) + " " + num(box[1]) + " cm /Im Do Q\n";
      xobjects += " /Im " + std::to_string(heavyImage) + " 0 R";
    }
    std::string resources = "<<" + (xobjects.empty() ? "" : " /XObject <<" + xobjects + " >>") + shading + " >>";
    // The content always ends in a newline, counted in its length, so endstream needs none before
    // it.
    int stream = add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    std::string page = "<< /Type /Page /Parent " + std::to_string(pages) + " 0 R /MediaBox [0 0 " +
                       num(p.mediaWidth) + " " + num(p.mediaHeight) + "]";
    if (!p.crop.empty())
      page += " /CropBox [" + num(box[0]) + " " + num(box[1]) + " " + num(box[2]) + " " + num(box[3]) + "]";
    if (p.rotate) page += " /Rotate " + std::to_string(p.rotate);
    page += " /Contents " + std::to_string(stream) + " 0 R /Resources " + resources + " >>";
    kids += std::to_string(add(page)) + " 0 R ";
  }
  objects[catalog - 1] = "<< /Type /Catalog /Pages " + std::to_string(pages) + " 0 R >>";
  objects[pages - 1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(layout.pages.size()) + " >>";
  int info = 0;
  if (!layout.info.empty()) {
    std::string dict = "<<";
    for (const auto &[key, value] : layout.info) dict += " /" + key + " " + value;
    info = add(dict + " >>");
  }
  if (layout.padding > 0)
    add("<< /Length " + std::to_string(layout.padding) + " >>\nstream\n" + std::string(layout.padding, 'x') +
        "\nendstream");
  int encrypt = 0;
  if (layout.encrypted)
    encrypt = add("<< /Filter /Standard /V 1 /R 2 /Length 40 /P -4 /O <" + std::string(64, 'A') + "> /U <" +
                  std::string(64, '5') + "> >>");

  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  // Info and encryption objects are already in the output, but the trailer that would point to
  // them is lost too.
  if (layout.dropTrailer) return out;
  size_t xref = out.size();
  // The extra entry is number 0, the head of the free list.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    // Each entry must be exactly 20 bytes, hence the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root " + std::to_string(catalog) + " 0 R";
  if (info) out += " /Info " + std::to_string(info) + " 0 R";
  // The standard handler derives its key partly from the file ID.
  if (encrypt)
    out += " /Encrypt " + std::to_string(encrypt) + " 0 R /ID [<0123456789ABCDEF0123456789ABCDEF> "
           "<0123456789ABCDEF0123456789ABCDEF>]";
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace trovia::test
