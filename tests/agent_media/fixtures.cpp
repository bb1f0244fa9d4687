/*
 * Builds image files with known content and reads image files back to measure them. Many pictures
 * start from one gradient, whose colours tell where a pixel came from, and are saved through
 * libvips. DNG and ICO files are put together byte by byte, and HEIC files go through libheif,
 * which allows a thumbnail of its own. Whatever uses libvips calls InitImages first. The comparing
 * functions build their reference picture with libvips itself.
 */
#include "fixtures.h"

#include <libheif/heif.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <stdexcept>
#include <vips/vips8>

using vips::VImage;

namespace trovia::test {

namespace {

VImage gradient(int w, int h) {
  // Red rises left to right, green top to bottom, blue constant.
  VImage x = VImage::xyz(w, h);
  // Dividing by w - 1 makes the last column exactly 255; at w = 256, red equals x. The max keeps a
  // side of one pixel from dividing by zero.
  VImage r = x[0] * (255.0 / std::max(1, w - 1));
  VImage g = x[1] * (255.0 / std::max(1, h - 1));
  VImage b = VImage::black(w, h) + 64;
  // The bands come from coordinates and carry no colour meaning, so the tag is what lets later
  // conversions treat them as sRGB.
  return r.bandjoin(g).bandjoin(b).cast(VIPS_FORMAT_UCHAR).copy(
      VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

void writeBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Low byte first, whatever the machine's own order: 0x1234 is written as 34 12.
void put16(std::string &s, unsigned v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
// The low half goes first, so 0x00010203 is written as 03 02 01 00.
void put32(std::string &s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

}  // namespace

// Feeds the zeros to zlib from one reused 1 MiB block, so memory grows with the compressed result
// and not with size. The result is one complete zlib stream.
std::string DeflatedZeros(size_t size) {
  z_stream z = {};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::vector<unsigned char> zeros(1 << 20), out(1 << 16);
  std::string result;
  size_t left = size;
  int flush = Z_NO_FLUSH;
  do {
    // Refills only once deflate has used up its input. A size of 2.5 MiB goes in as 1, 1 and 0.5
    // MiB, and the last piece switches to Z_FINISH, which must then stay until Z_STREAM_END. Size
    // 0 finishes at once with no input and still gives a valid stream.
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      size_t n = std::min(left, zeros.size());
      z.next_in = zeros.data();
      z.avail_in = static_cast<uInt>(n);
      left -= n;
      if (left == 0) flush = Z_FINISH;
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&z, flush);
    // avail_out is the room deflate left unused, so the difference is what it wrote in this round.
    result.append(reinterpret_cast<char *>(out.data()), out.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
  } while (true);
  deflateEnd(&z);
  return result;
}

void InitImages() {
  // The static's initialiser runs once, even with several threads calling. If it throws, the next
  // call tries again.
  static bool done = [] {
    if (VIPS_INIT("tests")) throw std::runtime_error("vips init failed");
    // Without the operation cache, a path that is written again is read afresh instead of being
    // answered from an earlier load.
    vips_cache_set_max(0);
    return true;
  }();
  (void)done;
}

void MakeImage(const std::string &path, int w, int h, int orientation, bool progressive) {
  InitImages();
  // libvips images can be shared, so metadata is only set on a private copy.
  VImage img = gradient(w, h).copy();
  // Only the tag is set and the pixels are not turned. Orientation 0 leaves the tag out.
  if (orientation) img.set("orientation", orientation);
  // A progressive picture is saved as JPEG whatever the path's suffix; otherwise the suffix
  // chooses the format.
  if (progressive)
    img.jpegsave(path.c_str(), VImage::option()->set("interlace", true));
  else
    img.write_to_file(path.c_str());
}

void MakeSolid(const std::string &path, int w, int h, uint32_t rgb, bool alpha) {
  InitImages();
  // Splits 0xRRGGBB into its channels: 0xFF8000 gives 255, 128 and 0.
  std::vector<double> c = {double((rgb >> 16) & 255), double((rgb >> 8) & 255), double(rgb & 255)};
  VImage img = (VImage::black(w, h, VImage::option()->set("bands", 3)) + c).cast(VIPS_FORMAT_UCHAR);
  if (alpha) {
    // The left half is opaque and the rest transparent. The halving is integer division, so a
    // width of 5 has 2 opaque columns.
    VImage a = (VImage::xyz(w, h)[0] < w / 2).ifthenelse(255, 0).cast(VIPS_FORMAT_UCHAR);
    img = img.bandjoin(a);
  }
  img.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB)).write_to_file(path.c_str());
}

void MakeNoisyJpeg(const std::string &path, int w, int h, uint32_t rgb) {
  InitImages();
  std::vector<VImage> bands;
  // The shift also gives each channel its own seed (17, 9 and 1), so the noise differs between
  // channels but repeats from run to run. The cast below clips to 0..255, which moves the mean of
  // a channel near either end: a channel of 0 averages about 12.
  for (int shift : {16, 8, 0})
    bands.push_back(VImage::gaussnoise(w, h, VImage::option()
                                                 ->set("mean", static_cast<double>((rgb >> shift) & 255))
                                                 ->set("sigma", 30.0)
                                                 ->set("seed", shift + 1)));
  VImage::bandjoin(bands)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB))
      .jpegsave(path.c_str(), VImage::option()->set("Q", 90));
}

void MakeExifJpeg(const std::string &path, const std::vector<std::pair<std::string, std::string>> &fields) {
  InitImages();
  VImage img = gradient(16, 12).copy();
  // The names are libvips metadata fields, such as exif-ifd0-Model, from which the JPEG saver
  // builds the EXIF block.
  for (const auto &[name, value] : fields) img.set(name.c_str(), value.c_str());
  img.jpegsave(path.c_str());
}

void MakeGrey(const std::string &path, int w, int h) {
  InitImages();
  gradient(w, h).colourspace(VIPS_INTERPRETATION_B_W).write_to_file(path.c_str());
}

void MakeGreyBits(const std::string &path, int w, int h, int bits) {
  InitImages();
  VImage grey = gradient(w, h).colourspace(VIPS_INTERPRETATION_B_W);
  // Sixteen bits need wider samples before saving; for the depths below 8 the saver packs the
  // 8-bit samples itself.
  if (bits == 16) grey = grey.colourspace(VIPS_INTERPRETATION_GREY16);
  if (path.ends_with(".png"))
    grey.pngsave(path.c_str(), VImage::option()->set("bitdepth", bits));
  else if (bits < 8)
    grey.tiffsave(path.c_str(), VImage::option()->set("bitdepth", bits));
  else
    grey.tiffsave(path.c_str());
}

// Writes a TIFF structure whose first directory describes an uncompressed RGB preview of pw by ph
// and whose sub-directory describes a raw image of rw by rh. Only the preview's pixels are in the
// file; the raw image has a description but no data.
void MakeDng(const std::string &path, int pw, int ph, int rw, int rh, int cw, int ch, int orientation) {
  InitImages();
  VImage preview = gradient(pw, ph);
  size_t pixelSize = 0;
  // libvips allocates this buffer and leaves it to the caller, hence the copy and the g_free.
  void *pixels = preview.write_to_memory(&pixelSize);
  std::string data(static_cast<const char *>(pixels), pixelSize);
  g_free(pixels);
  auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string value;  // four bytes, or the offset of the values
  };
  // A directory is a 16-bit count, 12 bytes for each entry and the offset of the next directory, 0
  // for none. TIFF wants the entries in ascending tag order and nothing here sorts them, so the
  // lists must be written that way.
  auto dir = [&](std::vector<Entry> entries, uint32_t next) {
    std::string d = le16(static_cast<uint32_t>(entries.size()));
    for (const Entry &e : entries) d += le16(e.tag) + le16(e.type) + le32(e.count) + e.value;
    return d + le32(next);
  };
  // A single 16-bit value fills the first two of the entry's four value bytes.
  auto shortValue = [&](uint32_t v) { return le16(v) + le16(0); };
  // Layout: header, first directory (14 entries), its bits-per-sample
  // values, the sub-directory (9 entries), then the preview's pixels.
  const uint32_t ifd0 = 8, ifd0Size = 2 + 14 * 12 + 4, bitsAt = ifd0 + ifd0Size, sub = bitsAt + 6;
  // The first directory takes 174 bytes from offset 8, which puts its values at 182, the
  // sub-directory at 188 and the pixels at 302. Adding or removing an entry means changing the 14
  // or the 9, or the later offsets point to the wrong place.
  const uint32_t subSize = 2 + 9 * 12 + 4, pixelsAt = sub + subSize;
  std::string file = "II*" + std::string(1, '\0') + le32(ifd0);
  file += dir({{254, 4, 1, le32(1)},
               {256, 4, 1, le32(pw)},
               {257, 4, 1, le32(ph)},
               {258, 3, 3, le32(bitsAt)},
               {259, 3, 1, shortValue(1)},
               {262, 3, 1, shortValue(2)},
               {273, 4, 1, le32(pixelsAt)},
               {274, 3, 1, shortValue(orientation)},
               {277, 3, 1, shortValue(3)},
               {278, 4, 1, le32(ph)},
               {279, 4, 1, le32(static_cast<uint32_t>(data.size()))},
               {284, 3, 1, shortValue(1)},
               {330, 4, 1, le32(sub)},
               {50706, 1, 4, std::string("\1\4\0\0", 4)}},
              0);
  // Three 16-bit values need six bytes, too many for the entry, which therefore holds their offset
  // bitsAt.
  file += le16(8) + le16(8) + le16(8);
  std::vector<Entry> raw = {{254, 4, 1, le32(0)},          {256, 4, 1, le32(rw)},
                            {257, 4, 1, le32(rh)},          {258, 3, 1, shortValue(16)},
                            {259, 3, 1, shortValue(1)},     {262, 3, 1, shortValue(32803)},
                            {277, 3, 1, shortValue(1)},     {278, 4, 1, le32(rh)},
                            {50720, 3, 2, le16(cw) + le16(ch)}};
  // Without a crop size the last entry is replaced, not removed: subSize counts on 9 entries, and
  // 279 still follows 278 in order.
  if (cw == 0 || ch == 0) raw.back() = {279, 4, 1, le32(0)};
  file += dir(raw, 0);
  file += data;
  std::ofstream(path, std::ios::binary) << file;
}

// Unlike MakeDng, this writes real raw data and computes its offsets from the entry list, so
// entries can come and go without a layout to correct by hand.
void MakeRawDng(const std::string &path, int w, int h, int orientation, int previewWidth, int previewHeight) {
  auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  // The raw data: a Bayer mosaic (red, green / green, blue), 16 bits a
  // sample, bright on the left half and dark on the right.
  std::string data;
  // Widened before multiplying, so that a large picture does not overflow int.
  data.reserve(static_cast<size_t>(w) * h * 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) data += le16(x < w / 2 ? 50000 : 3000);
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::string bytes;  // the values, in or out of the entry
  };
  auto shorts = [&](std::initializer_list<uint32_t> v) {
    std::string b;
    for (uint32_t x : v) b += le16(x);
    return b;
  };
  // Each number becomes a fraction over 10000, so 3.2406 is 32406/10000. Negative ones pass
  // through int32_t to keep their two's complement bits, because converting a negative double
  // straight to unsigned is undefined.
  auto rationals = [&](std::initializer_list<double> v) {
    std::string b;
    for (double x : v) b += le32(static_cast<uint32_t>(static_cast<int32_t>(std::lround(x * 10000)))) + le32(10000);
    return b;
  };
  std::string model = "Trovia Test Camera";
  // TIFF text includes its terminator in the count, so the NUL must be part of the string: 19
  // bytes here.
  model += '\0';
  // XYZ (D65) to the camera's colours: the camera sees linear sRGB.
  std::vector<Entry> entries = {
      {254, 4, 1, le32(0)},
      {256, 4, 1, le32(w)},
      {257, 4, 1, le32(h)},
      {258, 3, 1, shorts({16})},
      {259, 3, 1, shorts({1})},
      {262, 3, 1, shorts({32803})},
      {271, 2, static_cast<uint32_t>(model.size()), model},
      {273, 4, 1, ""},  // the data's offset, filled in below
      {274, 3, 1, shorts({static_cast<uint32_t>(orientation)})},
      {277, 3, 1, shorts({1})},
      {278, 4, 1, le32(h)},
      {279, 4, 1, le32(static_cast<uint32_t>(data.size()))},
      {284, 3, 1, shorts({1})},
      {330, 4, 1, ""},  // the preview's directory, filled in below
      {33421, 3, 2, shorts({2, 2})},
      {33422, 1, 4, std::string("\0\1\1\2", 4)},
      {50706, 1, 4, std::string("\1\4\0\0", 4)},
      {50708, 2, static_cast<uint32_t>(model.size()), model},
      {50717, 3, 1, shorts({65535})},
      {50721, 10, 9, rationals({3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570})},
      {50728, 5, 3, rationals({1, 1, 1})},
      {50778, 3, 1, shorts({21})},
  };
  // The camera's preview: a magenta JPEG, as stored way up.
  std::string jpeg;
  // Only the preview needs libvips; without one the whole file is plain byte work.
  if (previewWidth > 0) {
    InitImages();
    VImage magenta = (VImage::black(previewWidth, previewHeight, VImage::option()->set("bands", 3)) +
                      std::vector<double>{255, 0, 255})
                         .cast(VIPS_FORMAT_UCHAR)
                         .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    void *buf = nullptr;
    size_t len = 0;
    magenta.write_to_buffer(".jpg", &buf, &len);
    jpeg.assign(static_cast<const char *>(buf), len);
    g_free(buf);
  } else {
    // The entry would otherwise point to a directory that is not written. It must go before the
    // sizes below are computed from the number of entries.
    entries.erase(std::find_if(entries.begin(), entries.end(), [](const Entry &e) { return e.tag == 330; }));
  }
  const uint32_t ifd0 = 8, ifdSize = 2 + static_cast<uint32_t>(entries.size()) * 12 + 4;
  std::string values;
  uint32_t valuesAt = ifd0 + ifdSize;
  // Values of more than four bytes are stored after the directory, padded so that each starts at
  // an even offset; the 19-byte model takes 20.
  for (const Entry &e : entries)
    if (e.bytes.size() > 4) values += e.bytes + (e.bytes.size() % 2 ? std::string(1, '\0') : "");
  // With a preview there are 22 entries: the directory has 270 bytes, the values start at 278 and
  // take 136, and the mosaic starts at 414.
  uint32_t dataAt = valuesAt + static_cast<uint32_t>(values.size());
  std::string dir = le16(static_cast<uint32_t>(entries.size()));
  uint32_t next = valuesAt;
  // The 9 must equal the number of preview entries below, since the JPEG is expected right behind
  // that directory.
  const uint32_t subAt = dataAt + static_cast<uint32_t>(data.size()), subSize = 2 + 9 * 12 + 4;
  // Walks the entries in the same order as the loop that filled values and advances by the same
  // padded lengths, or next would drift from the stored bytes. The two offsets filled in here are
  // four bytes long and so stay inside their entries.
  for (Entry &e : entries) {
    if (e.tag == 273) e.bytes = le32(dataAt);
    if (e.tag == 330) e.bytes = le32(subAt);
    std::string field = e.bytes;
    if (field.size() > 4) {
      field = le32(next);
      next += static_cast<uint32_t>(e.bytes.size() + e.bytes.size() % 2);
    }
    field.resize(4, '\0');
    dir += le16(e.tag) + le16(e.type) + le32(e.count) + field;
  }
  dir += le32(0);
  std::string sub;
  if (!jpeg.empty()) {
    // Each value must fit in four bytes, because the padding below subtracts its size from 4 and
    // would wrap on a longer one.
    const std::vector<Entry> preview = {
        {254, 4, 1, le32(1)},  {256, 4, 1, le32(previewWidth)}, {257, 4, 1, le32(previewHeight)},
        {258, 3, 1, shorts({8})}, {259, 3, 1, shorts({7})},    {262, 3, 1, shorts({6})},
        {273, 4, 1, le32(subAt + subSize)}, {277, 3, 1, shorts({3})}, {279, 4, 1, le32(static_cast<uint32_t>(jpeg.size()))},
    };
    sub = le16(static_cast<uint32_t>(preview.size()));
    for (const Entry &e : preview) sub += le16(e.tag) + le16(e.type) + le32(e.count) + e.bytes + std::string(4 - e.bytes.size(), '\0');
    sub += le32(0) + jpeg;
  }
  // The pieces must follow in the order in which the offsets were added up: header, directory,
  // values, mosaic, then the preview's directory with its JPEG.
  std::ofstream(path, std::ios::binary) << "II*" + std::string(1, '\0') + le32(ifd0) + dir + values + data + sub;
}

void MakeMagick(const std::string &path, int w, int h, const std::string &format, bool grey) {
  InitImages();
  VImage img = gradient(w, h);
  if (grey) img = img.colourspace(VIPS_INTERPRETATION_B_W);
  // The format option names the encoder for ImageMagick, so the path's suffix need not match it.
  img.magicksave(path.c_str(), VImage::option()->set("format", format.c_str()));
}

namespace {

void check(heif_error e) {
  if (e.code != heif_error_Ok) throw std::runtime_error(std::string("HEIF: ") + e.message);
}

using HeifImage = std::unique_ptr<heif_image, decltype(&heif_image_release)>;

HeifImage solidHeif(int side, uint32_t rgb) {
  heif_image *raw = nullptr;
  check(heif_image_create(side, side, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &raw));
  // Owned before the next check, so that a throw there still frees the image.
  HeifImage image(raw, heif_image_release);
  check(heif_image_add_plane(raw, heif_channel_interleaved, side, side, 8));
  int stride = 0;
  uint8_t *p = heif_image_get_plane(raw, heif_channel_interleaved, &stride);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // Rows may be padded, so a row starts at y * stride and not at y * side * 3.
      uint8_t *px = p + y * stride + x * 3;
      px[0] = static_cast<uint8_t>(rgb >> 16);
      px[1] = static_cast<uint8_t>(rgb >> 8);
      px[2] = static_cast<uint8_t>(rgb);
    }
  return image;
}

}  // namespace

// With different colours for the main image and its thumbnail, a decoded pixel shows which of the
// two was read.
void MakeHeicWithThumbnail(const std::string &path, int side, uint32_t rgb, int thumbSide, uint32_t thumbRgb) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), heif_context_free);
  heif_encoder *rawEncoder = nullptr;
  check(heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, &rawEncoder));
  std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> encoder(rawEncoder, heif_encoder_release);
  // The encoding is lossy, so colours come back close to the given ones but not necessarily equal.
  check(heif_encoder_set_lossy_quality(rawEncoder, 90));
  HeifImage main = solidHeif(side, rgb);
  heif_image_handle *rawMain = nullptr;
  check(heif_context_encode_image(ctx.get(), main.get(), rawEncoder, nullptr, &rawMain));
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> mainHandle(rawMain,
                                                                                       heif_image_handle_release);
  // The thumbnail is made from a different picture than the main image
  // (of the same size: the library scales it down to the thumbnail).
  HeifImage other = solidHeif(side, thumbRgb);
  heif_image_handle *thumbHandle = nullptr;
  check(heif_context_encode_thumbnail(ctx.get(), other.get(), rawMain, rawEncoder, nullptr, thumbSide,
                                      &thumbHandle));
  // The thumbnail already belongs to the context; only the handle is given back.
  heif_image_handle_release(thumbHandle);
  check(heif_context_write_to_file(ctx.get(), path.c_str()));
}

void MakeCmykJpeg(const std::string &path, int w, int h) {
  InitImages();
  // Four bands alone do not mean inks. The tag makes the saver write them as CMYK, here with
  // magenta at 128 and yellow at 255.
  VImage cmyk = (VImage::black(w, h, VImage::option()->set("bands", 4)) + std::vector<double>{0, 128, 255, 0})
                    .cast(VIPS_FORMAT_UCHAR)
                    .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
  cmyk.jpegsave(path.c_str());
}

void MakeLab16Tiff(const std::string &path, int w, int h) {
  InitImages();
  // LABS holds L, a and b as signed 16-bit numbers, which the TIFF stores as they are.
  gradient(w, h).colourspace(VIPS_INTERPRETATION_LABS).tiffsave(path.c_str());
}

void MakePalettePng(const std::string &path, int w, int h) {
  InitImages();
  // Eight bits allow at most 256 palette entries, so a gradient with more colours is only
  // approximated.
  gradient(w, h).pngsave(path.c_str(), VImage::option()->set("palette", true)->set("bitdepth", 8));
}

// Halving stops once a page fits one 16 by 16 tile: 64 by 64 gives pages of 64, 32 and 16.
void MakeHalvingTiff(const std::string &path, int w, int h, int pages) {
  InitImages();
  // A pyramid written as plain pages: page n is 1/2^n of the first.
  gradient(w, h).tiffsave(path.c_str(), VImage::option()
                                            ->set("pyramid", true)
                                            ->set("tile", true)
                                            ->set("tile_width", 16)
                                            ->set("tile_height", 16)
                                            ->set("depth", VIPS_FOREIGN_DZ_DEPTH_ONETILE));
  (void)pages;
}

// Stores each picture as a complete PNG behind a 6-byte header and one 16-byte directory entry for
// each picture.
void MakeIco(const std::string &path, const std::vector<int> &sides) {
  InitImages();
  std::vector<std::string> pngs;
  for (int side : sides) {
    void *buf = nullptr;
    size_t size = 0;
    // The opaque alpha band makes four 8-bit channels, matching the 32 bits per pixel declared in
    // the entry.
    VImage img = gradient(side, side).bandjoin_const({255});
    img.write_to_buffer(".png", &buf, &size);
    pngs.emplace_back(static_cast<char *>(buf), size);
    g_free(buf);
  }
  std::string out;
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<unsigned>(sides.size()));
  // Picture data starts after the whole directory: with two pictures the first is at 38 and the
  // second at 38 plus the first one's size.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(sides.size());
  for (size_t i = 0; i < sides.size(); ++i) {
    // Width and height have one byte each, in which 0 stands for 256; larger sides are written as
    // 0 too.
    out += static_cast<char>(sides[i] >= 256 ? 0 : sides[i]);
    out += static_cast<char>(sides[i] >= 256 ? 0 : sides[i]);
    out += '\0';
    out += '\0';
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<uint32_t>(pngs[i].size()));
    put32(out, offset);
    offset += static_cast<uint32_t>(pngs[i].size());
  }
  // The same order as in the directory, because the offsets were added up that way.
  for (const std::string &p : pngs) out += p;
  writeBytes(path, out);
}

Picture ReadPicture(const std::string &path) {
  InitImages();
  VImage img = VImage::new_from_file(path.c_str());
  // libvips picks the loader by content, so its name tells the real format even when the suffix
  // says otherwise.
  return {img.width(), img.height(), img.bands(), img.get_string("vips-loader")};
}

uint32_t PixelAt(const std::string &path, int x, int y) {
  InitImages();
  VImage img = VImage::new_from_file(path.c_str());
  std::vector<double> p = img.getpoint(x, y);
  auto c = [&](size_t i) { return static_cast<uint32_t>(p[std::min(i, p.size() - 1)]) & 0xFF; };
  // One or two bands mean grey, with or without alpha, and the grey value is repeated: 0x80 gives
  // 0x808080. With four bands the last is ignored.
  if (img.bands() < 3) return c(0) << 16 | c(0) << 8 | c(0);
  return c(0) << 16 | c(1) << 8 | c(2);
}

// Gives the mean absolute difference over all pixels and bands, 0 for equal pictures. Differing
// sizes give -1, so a caller that only tests for an upper limit would take them for a match.
double DifferenceFromLibraryThumbnail(const std::string &path, const std::string &source, int w, int h) {
  InitImages();
  VImage got = VImage::new_from_file(path.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
  // VIPS_SIZE_BOTH allows enlarging as well as shrinking; the result fits within w by h and keeps
  // its proportions.
  VImage want = VImage::thumbnail(source.c_str(), w, VImage::option()->set("height", h)->set("size", VIPS_SIZE_BOTH))
                    .colourspace(VIPS_INTERPRETATION_sRGB);
  if (got.width() != want.width() || got.height() != want.height()) return -1;
  return (got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

double DifferenceFromLibraryRegion(const std::string &path, const std::string &source, int side, int x, int y, int w,
                                   int h) {
  InitImages();
  VImage got = VImage::new_from_file(path.c_str()).colourspace(VIPS_INTERPRETATION_sRGB);
  // Turned upright first, because side, x and y refer to the picture as it is displayed.
  VImage whole = VImage::new_from_file(source.c_str()).autorot();
  // The longer side becomes side: 400 by 200 with side 100 is scaled by 0.25 to 100 by 50.
  whole = whole.resize(static_cast<double>(side) / std::max(whole.width(), whole.height()));
  // The region is cut at the picture's edge: at width 100, x = 80 turns a w of 40 into 20. The
  // corner must lie inside the picture, or nothing is left to extract.
  w = std::min(w, whole.width() - x);
  h = std::min(h, whole.height() - y);
  VImage want = whole.extract_area(x, y, w, h).colourspace(VIPS_INTERPRETATION_sRGB);
  if (got.width() != want.width() || got.height() != want.height()) return -1;
  return (got.cast(VIPS_FORMAT_FLOAT) - want.cast(VIPS_FORMAT_FLOAT)).abs().avg();
}

// Compares blue, green and red separately, so 0x102030 and 0x122030 are near with a tolerance of 2
// but not of 1. Bits above the lowest 24 are ignored.
bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift = 0; shift <= 16; shift += 8) {
    int d = static_cast<int>((a >> shift) & 255) - static_cast<int>((b >> shift) & 255);
    if (std::abs(d) > tolerance) return false;
  }
  return true;
}

}  // namespace trovia::test
