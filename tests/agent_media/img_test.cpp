// Image facts, thumbnails and the image I/O utilities, called in process on
// fixtures made by the tests.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "image/img_cmd.h"
#include "image/img_bitmap.h"
#include "image/img_lib.h"
#include "image/img_save.h"
#include "image/img_source.h"
#include "fixtures.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

// A valid PNG whose header claims `w` x `h` pixels (a decompression bomb).
std::string bombPng(const TempDir &dir, uint32_t w, uint32_t h) {
  std::string small = dir.file("small.png");
  MakeSolid(small, 8, 8, 0x808080);
  std::string bytes = ReadFile(small);
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  bytes.replace(16, 4, be(w));
  bytes.replace(20, 4, be(h));
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(bytes.data() + 12), 17));
  bytes.replace(29, 4, be(crc));
  return dir.write("bomb.png", bytes);
}

// A PNG of w x h transparent pixels of 16-bit RGBA (8 bytes a pixel),
// interlaced or not, with an unused chunk before its pixels that makes the
// file `padding` bytes larger.
std::string transparentPng(const TempDir &dir, const std::string &name, uint32_t w, uint32_t h, bool interlaced,
                           size_t padding) {
  auto be = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto chunk = [&](const std::string &type, const std::string &data) {
    std::string body = type + data;
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()));
    return be(static_cast<uint32_t>(data.size())) + body + be(crc);
  };
  // Every row is its filter byte and its samples, all zero; an interlaced
  // file stores the rows of its seven passes one after the other.
  auto rawBytes = [](uint64_t cols, uint64_t rows) { return cols && rows ? rows * (1 + cols * 8) : 0; };
  uint64_t raw = 0;
  if (!interlaced) {
    raw = rawBytes(w, h);
  } else {
    const uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    for (const auto &[x0, y0, dx, dy] : passes)
      raw += rawBytes(w > x0 ? (w - x0 + dx - 1) / dx : 0, h > y0 ? (h - y0 + dy - 1) / dy : 0);
  }
  std::string header = be(w) + be(h) + std::string{16, 6, 0, 0, static_cast<char>(interlaced ? 1 : 0)};
  std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("trPd", std::string(padding, 'p')) +
                    chunk("IDAT", DeflatedZeros(raw)) + chunk("IEND", "");
  return dir.write(name, png);
}

struct InfoCase {
  const char *name;
  int index;
  int width, height, orn, bpp;
  const char *clr;  // nullptr: no clr expected
  bool indexed;
  unsigned count;
};

class ImageFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    for (int o : {1, 3, 6, 8}) MakeImage(file("orient" + std::to_string(o) + ".jpg"), 400, 300, o);
    MakeImage(file("plain.png"), 40, 30);
    MakeGrey(file("grey.png"), 40, 30);
    MakeCmykJpeg(file("cmyk.jpg"), 40, 30);
    MakeLab16Tiff(file("lab16.tif"), 40, 30);
    MakePalettePng(file("palette.png"), 40, 30);
    MakeIco(file("multi.ico"), {16, 32, 128});
    MakeIco(file("down.ico"), {20, 10});
    MakeHalvingTiff(file("pages.tif"), 64, 64, 3);
    MakeSolid(file("alpha.png"), 40, 20, 0x2040C0, true);
    MakeImage(file("big.webp"), 300, 200);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string file(const std::string &name) { return dir->file(name); }
  static TempDir *dir;
};
TempDir *ImageFixtures::dir = nullptr;

TEST_F(ImageFixtures, InfoReportsTheFactsOfEachImage) {
  const InfoCase cases[] = {
      {"orient1.jpg", 0, 400, 300, 1, 24, "RGB", false, 1},
      {"orient3.jpg", 0, 400, 300, 3, 24, "RGB", false, 1},
      {"orient6.jpg", 0, 300, 400, 6, 24, "RGB", false, 1},
      {"orient8.jpg", 0, 300, 400, 8, 24, "RGB", false, 1},
      {"plain.png", 0, 40, 30, 1, 24, "RGB", false, 1},
      {"grey.png", 0, 40, 30, 1, 8, "Gray", false, 1},
      {"cmyk.jpg", 0, 40, 30, 1, 32, "CMYK", false, 1},
      {"lab16.tif", 0, 40, 30, 1, 48, "Lab", false, 1},
      {"palette.png", 0, 40, 30, 1, 24, "RGB", true, 1},
      {"multi.ico", 0, 16, 16, 1, 24, "RGB", false, 3},
      {"multi.ico", 2, 128, 128, 1, 24, "RGB", false, 3},
      {"pages.tif", 1, 32, 32, 1, 24, "RGB", false, 3},
      {"alpha.png", 0, 40, 20, 1, 24, "RGB", false, 1},
      {"big.webp", 0, 300, 200, 1, 24, "RGB", false, 1},
  };
  for (const InfoCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.index));
    TRValue result = TRValue::object();
    result.set("fpath", TRValue("kept"));
    TRErrorObject error;
    std::string path = file(c.name);
    ASSERT_TRUE(img_info(result, &path, c.index, &error)) << error.description;
    TRValue expected = TRValue::object();
    expected.set("fpath", TRValue("kept"));
    expected.set("mtype", TRValue(1));
    expected.set("width", TRValue(c.width));
    expected.set("height", TRValue(c.height));
    expected.set("orn", TRValue(c.orn));
    expected.set("bpp", TRValue(c.bpp));
    if (c.clr) expected.set("clr", TRValue(c.clr));
    expected.set("idxclr", TRValue(c.indexed));
    expected.set("count", TRValue(c.count));
    expected.set("index", TRValue(c.index));
    EXPECT_EQ(result, expected);
  }
}

TEST_F(ImageFixtures, BadInputGivesOneOfTheErrorTexts) {
  TempDir bad;
  std::string jpegBytes = ReadFile(file("orient1.jpg"));
  std::string pngBytes = ReadFile(file("plain.png"));
  std::string random;
  for (int i = 0; i < 4096; ++i) random += static_cast<char>((i * 7919 + 13) % 251);
  const struct {
    std::string path;
    int index;
    const char *error;
  } cases[] = {
      {file("orient1.jpg"), 1, "Image index exceeds number of images"},
      {file("orient1.jpg"), -1, "Image index exceeds number of images"},
      {file("multi.ico"), 3, "Image index exceeds number of images"},
      {file("pages.tif"), 3, "Image index exceeds number of images"},
      {bad.write("random.jpg", random), 0, "Unknown image type"},
      {bad.write("empty.jpg", ""), 0, "Unknown image type"},
      {bad.write("head.png", pngBytes.substr(0, 20)), 0, "Unexpected image EOF"},
      {bad.write("short.jpg", jpegBytes.substr(0, 2) + std::string(300, '\x11')), 0, "Unexpected image EOF"},
      {bad.write("broken.png", pngBytes.substr(0, 8) + std::string(300, '\x11')), 0, "Invalid image data"},
      {bad.file("missing.jpg"), 0, "CGImageSourceCreateWithURL() return NULL"},
      {bad.path().string(), 0, "CGImageSourceCreateWithURL() return NULL"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    TRValue result = TRValue::object();
    TRErrorObject error;
    EXPECT_FALSE(img_info(result, &c.path, c.index, &error));
    EXPECT_EQ(error.description, c.error);
    EXPECT_EQ(error.domain, "Trovia");
    EXPECT_EQ(result, TRValue::object()) << "nothing is added on failure";
  }
  TRValue result = TRValue::object();
  TRErrorObject error;
  EXPECT_FALSE(img_info(result, nullptr, 0, &error));
  EXPECT_EQ(error.description, "Unable to create file url for: (null)");
}

// A scale request for image `index` of `spath`, fitted inside width x
// height, written to `tpath`.
scale_args scaleRequest(const std::string &spath, const std::string &tpath, int index, int width, int height) {
  scale_args req;
  req.spath = spath;
  req.tpath = tpath;
  req.index = index;
  req.width = width;
  req.height = height;
  return req;
}

struct ScaleCase {
  const char *name;
  int index, width, height;
  int outWidth, outHeight;
};

TEST_F(ImageFixtures, ScaleWritesUprightBoundedThumbnails) {
  const ScaleCase cases[] = {
      {"orient1.jpg", 0, 100, 100, 100, 75},
      {"orient3.jpg", 0, 100, 100, 100, 75},
      {"orient6.jpg", 0, 100, 100, 75, 100},
      {"orient8.jpg", 0, 64, 32, 48, 64},  // longer side bounded by the larger request side
      {"orient1.jpg", -1, 400, 300, 400, 300},  // one image: always a thumbnail
      {"plain.png", 0, 1000, 1000, 40, 30},     // never enlarged
      {"multi.ico", -1, 32, 32, 32, 32},        // exact area: that image, unscaled
      {"multi.ico", -1, 48, 48, 48, 48},        // first image at least as large
      {"multi.ico", -1, 256, 256, 128, 128},    // else the largest
      {"multi.ico", 0, 64, 64, 16, 16},
      {"down.ico", -1, 10, 10, 10, 10},  // exact, after a larger one was taken as the best
      {"pages.tif", 1, 100, 100, 32, 32},  // that page, not a pyramid level
      {"pages.tif", 2, 100, 100, 16, 16},
      {"cmyk.jpg", 0, 20, 20, 20, 15},
      {"lab16.tif", 0, 20, 20, 20, 15},
      {"palette.png", 0, 20, 20, 20, 15},
      {"big.webp", 0, 150, 150, 150, 100},
  };
  TempDir out;
  for (const ScaleCase &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(c.index) + " " + std::to_string(c.width));
    scale_args req = scaleRequest(file(c.name), out.file("t.jpg"), c.index, c.width, c.height);
    TRErrorObject error;
    ASSERT_TRUE(img_scale(req, &error)) << error.description;
    Picture p = ReadPicture(req.tpath);
    EXPECT_EQ(p.loader, "jpegload");
    EXPECT_EQ(p.width, c.outWidth);
    EXPECT_EQ(p.height, c.outHeight);
    EXPECT_EQ(p.bands, 3);
  }
  // Upright: orientation 6 turns the stored image a quarter clockwise, so
  // the stored left edge (no red) becomes the top and the red end the bottom.
  scale_args req = scaleRequest(file("orient6.jpg"), out.file("o6.jpg"), 0, 100, 100);
  ASSERT_TRUE(img_scale(req, nullptr));
  EXPECT_LT((PixelAt(req.tpath, 37, 2) >> 16) & 255, 60u);
  EXPECT_GT((PixelAt(req.tpath, 37, 97) >> 16) & 255, 200u);
}

// A JPEG is decoded at a half, a quarter or an eighth of its size before it
// is scaled: the thumbnail is the picture the library makes from the whole
// file, whichever way up, in whichever colours and however it is stored.
TEST_F(ImageFixtures, ReducedJpegDecodingGivesTheLibrarysThumbnail) {
  MakeImage(file("wide.jpg"), 800, 600);
  MakeImage(file("progressive.jpg"), 400, 300, 6, true);
  MakeGrey(file("grey.jpg"), 800, 600);
  MakeCmykJpeg(file("cmyk-large.jpg"), 400, 300);
  const struct {
    const char *name;
    int width, height;
  } cases[] = {
      {"wide.jpg", 256, 256},         // an eighth would be too small: a quarter
      {"wide.jpg", 100, 100},         // an eighth
      {"wide.jpg", 500, 500},         // a half
      {"orient6.jpg", 100, 100},      // turned a quarter
      {"orient8.jpg", 64, 32},        // turned, in a box that is not square
      {"orient3.jpg", 150, 150},
      {"progressive.jpg", 60, 60},
      {"grey.jpg", 100, 100},
      {"cmyk-large.jpg", 50, 50},
  };
  TempDir out;
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.width) + "x" + std::to_string(c.height));
    scale_args req = scaleRequest(file(c.name), out.file("t.jpg"), 0, c.width, c.height);
    TRErrorObject error;
    ASSERT_TRUE(img_scale(req, &error)) << error.description;
    // The longer side is bounded by the larger request side.
    int box = std::max(c.width, c.height);
    double difference = DifferenceFromLibraryThumbnail(req.tpath, req.spath, box, box);
    EXPECT_GE(difference, 0) << "sides differ";
    EXPECT_LT(difference, 3.0);
  }
}

TEST_F(ImageFixtures, TransparencyIsFlattenedOntoWhiteWithoutBackground) {
  TempDir out;
  scale_args req;
  req.spath = file("alpha.png");
  req.tpath = out.file("a.jpg");
  req.index = 0;
  req.width = req.height = 40;
  ASSERT_TRUE(img_scale(req, nullptr));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 5, 10), 0x2040C0));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 35, 10), 0xFFFFFF));
}

TEST_F(ImageFixtures, FailedWritesLeaveNothingBehind) {
  TempDir out;
  fs::create_directory(out.file("taken.jpg"));
  const struct {
    std::string target;
    const char *error;
  } cases[] = {
      {out.file("no/such/folder/t.jpg"), "CGImageDestinationCreateWithURL() return NULL"},
      {out.file("taken.jpg"), "CGImageDestinationFinalize() error"},
  };
  for (const auto &c : cases) {
    scale_args req;
    req.spath = file("plain.png");
    req.tpath = c.target;
    req.width = req.height = 20;
    TRErrorObject error;
    EXPECT_FALSE(img_scale(req, &error));
    EXPECT_EQ(error.description, c.error);
  }
  size_t entries = 0;
  for ([[maybe_unused]] auto &e : fs::directory_iterator(out.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "only the folder that was in the way";
}

TEST_F(ImageFixtures, DamagedAndHugeImagesFailFast) {
  TempDir bad;
  std::string jpegBytes = ReadFile(file("orient1.jpg"));
  const struct {
    std::string path;
    const char *error;
  } cases[] = {
      {bad.write("cut.jpg", jpegBytes.substr(0, jpegBytes.size() / 2)), "CGImageSourceCreateThumbnailAtIndex() error"},
      {bombPng(bad, 100000, 100000), "CGImageSourceCreateThumbnailAtIndex() error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    scale_args req;
    req.spath = c.path;
    req.tpath = bad.file("out.jpg");
    req.width = req.height = 64;
    TRErrorObject error;
    EXPECT_FALSE(img_scale(req, &error));
    EXPECT_EQ(error.description, c.error);
    EXPECT_FALSE(fs::exists(req.tpath));
  }
  // The bomb's header alone is harmless: its facts are reported.
  TRValue result = TRValue::object();
  std::string bomb = bad.file("bomb.png");
  ASSERT_TRUE(img_info(result, &bomb, 0, nullptr));
  EXPECT_EQ(result.find("width")->intValue(), 100000);
}

// Small files whose headers claim more than one request may spend: their
// facts are read from the header, their thumbnails refused before any
// pixel is decoded (the whole-frame readers would hold gigabytes; the
// streaming ones would take seconds on a file of a few bytes).
TEST_F(ImageFixtures, ClaimsOverTheBudgetAreRefusedBeforeDecoding) {
  TempDir bad;
  auto le16 = [](uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto le32 = [&](uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
  // 35 bytes claiming 12096 x 20802 (a whole frame of 1 GB).
  std::string gif = "GIF89a" + le16(12096) + le16(20802) + std::string("\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0", 14) +
                    le16(12096) + le16(20802) + std::string("\0\2\2\x44\x01\0;", 7);
  ASSERT_EQ(gif.size(), 35u);
  // A lossless WebP of 16383 x 16383 in 28 bytes (each code one symbol).
  std::string webp("RIFF\x14\0\0\0WEBPVP8L\x08\0\0\0\x2f\xfe\xbf\xff\x0f\x88\x88\x08", 28);
  // A TIFF of one grey strip of 20000 x 20000 (its data cut off).
  std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(9);
  const uint32_t tags[][3] = {{256, 4, 20000}, {257, 4, 20000}, {258, 3, 8},     {259, 3, 8}, {262, 3, 1},
                              {273, 4, 122},   {277, 3, 1},     {278, 4, 20000}, {279, 4, 4}};
  for (const auto &t : tags) tiff += le16(t[0]) + le16(t[1]) + le32(1) + (t[1] == 3 ? le16(t[2]) + le16(0) : le32(t[2]));
  tiff += le32(0) + std::string("\x78\x9c\x03\x00", 4);
  const struct {
    std::string path;
    int width, height;
  } cases[] = {
      {bad.write("claims.gif", gif), 12096, 20802},
      {bad.write("claims.webp", webp), 16383, 16383},
      {bad.write("claims.tif", tiff), 20000, 20000},
      // Streamed in little memory, but 64 megapixels from a file of bytes.
      {bombPng(bad, 8000, 8000), 8000, 8000},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    TRValue result = TRValue::object();
    TRErrorObject error;
    ASSERT_TRUE(img_info(result, &c.path, 0, &error)) << error.description;
    EXPECT_EQ(result.find("width")->intValue(), c.width);
    EXPECT_EQ(result.find("height")->intValue(), c.height);
    scale_args req;
    req.spath = c.path;
    req.tpath = bad.file("out.jpg");
    req.width = req.height = 256;
    EXPECT_FALSE(img_scale(req, &error));
    EXPECT_EQ(error.description, "CGImageSourceCreateThumbnailAtIndex() error");
    EXPECT_FALSE(fs::exists(req.tpath));
  }
}

// A file of a megabyte or more is not held to the pixel count of small
// files: what stops it is the memory its decode would hold. Two pictures of
// the same 41 megapixels at 8 bytes a pixel: the plain one streams its rows
// and is thumbnailed; the interlaced one is decoded whole by its reader
// (328 MB, over the 300 MB budget) and is refused before decoding.
TEST_F(ImageFixtures, LargeFilesAreHeldToTheMemoryBudget) {
  TempDir big;
  const uint32_t side = 6400;
  const struct {
    bool interlaced;
    bool thumbnailed;
  } cases[] = {{false, true}, {true, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.interlaced ? "interlaced" : "plain");
    std::string path = transparentPng(big, "large.png", side, side, c.interlaced, size_t{1} << 20);
    ASSERT_GT(fs::file_size(path), 1u << 20);
    scale_args req;
    req.spath = path;
    req.tpath = big.file("out.jpg");
    req.width = req.height = 256;
    TRErrorObject error;
    EXPECT_EQ(img_scale(req, &error), c.thumbnailed) << error.description;
    if (c.thumbnailed) {
      EXPECT_EQ(ReadPicture(req.tpath).width, 256);
      fs::remove(req.tpath);
    } else {
      EXPECT_EQ(error.description, "CGImageSourceCreateThumbnailAtIndex() error");
      EXPECT_FALSE(fs::exists(req.tpath));
    }
  }
}

TEST(ImageUtilities, BitmapContextStrideAndClearing) {
  const std::pair<size_t, size_t> strides[] = {{1, 16}, {4, 16}, {5, 32}, {100, 400}};
  for (auto [width, stride] : strides) {
    auto ctx = TRCreateBitmapContext(width, 3);
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->bytesPerRow(), stride) << width;
    for (size_t i = 0; i < stride * 3; ++i) ASSERT_EQ(ctx->data()[i], 0);
  }
  EXPECT_FALSE(TRCreateBitmapContext(0, 10));
  EXPECT_FALSE(TRCreateBitmapContext(10, 0));
}

TEST(ImageUtilities, ColourValues) {
  EXPECT_FALSE(TRColorFromValue(-1));
  EXPECT_FALSE(TRColorFromValue(INT32_MIN));
  auto black = TRColorFromValue(0);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->red + black->green + black->blue, 0.0);
  EXPECT_EQ(black->alpha, 1.0);
  auto orange = TRColorFromValue(0x7FFF8000);  // bits above 23 ignored
  ASSERT_TRUE(orange);
  EXPECT_EQ(orange->red, 1.0);
  EXPECT_EQ(orange->green, 128 / 255.0);
  EXPECT_EQ(orange->blue, 0.0);
}

TEST(ImageUtilities, SaveFlattensOntoTheColourOfThatSave) {
  TempDir out;
  auto ctx = TRCreateBitmapContext(8, 8);  // fully transparent
  TRImageRef image = ctx->createImage();
  ASSERT_TRUE(image);
  std::string target = out.file("c.jpg");
  // A save without a colour after one with a colour gets white, not the
  // colour of the save before.
  const std::pair<int32_t, uint32_t> cases[] = {{0xFF0000, 0xFF0000}, {0, 0x000000}, {-1, 0xFFFFFF}};
  for (auto [bcolor, pixel] : cases) {
    ASSERT_TRUE(TRSaveImage(*image, &target, kTRTypeJPEG, bcolor, nullptr));
    EXPECT_TRUE(Near(PixelAt(target, 4, 4), pixel)) << bcolor;
  }
  EXPECT_EQ(kTRJpegQuality, 0.65);
}

TEST(ImageUtilities, BitmapImageKeepsDrawnPixels) {
  // A page-like bitmap: half transparent, half a premultiplied colour,
  // drawn from native ARGB words; its image un-premultiplies them.
  auto ctx = TRCreateBitmapContext(6, 4);  // padded rows: 24 bytes of 32
  ASSERT_TRUE(ctx);
  std::vector<uint32_t> words(3 * 4, 0x80400020);  // alpha 128 over colour 0x800040
  ctx->drawNativeARGB(reinterpret_cast<const uint8_t *>(words.data()), 3, 4, 12, 3, 0);
  TRImageRef image = ctx->createImage();
  ctx.reset();  // the image keeps the pixels
  ASSERT_TRUE(image);
  TempDir out;
  std::string target = out.file("b.jpg");
  ASSERT_TRUE(TRSaveImage(*image, &target, kTRTypeJPEG, 0x000000, nullptr));
  Picture p = ReadPicture(target);
  EXPECT_EQ(p.width, 6);
  EXPECT_EQ(p.height, 4);
  EXPECT_TRUE(Near(PixelAt(target, 0, 1), 0x000000));
  EXPECT_TRUE(Near(PixelAt(target, 5, 1), 0x400020, 16)) << std::hex << PixelAt(target, 5, 1);
}

TEST_F(ImageFixtures, DepthIsTheStoredOne) {
  const std::pair<const char *, int> cases[] = {{"g1.png", 1},  {"g2.png", 2}, {"g4.png", 4},  {"g8.png", 8},
                                                {"g16.png", 16}, {"g1.tif", 1}, {"g16.tif", 16}};
  for (auto [name, bits] : cases) {
    SCOPED_TRACE(name);
    MakeGreyBits(file(name), 24, 16, bits);
    TRValue result = TRValue::object();
    std::string path = file(name);
    ASSERT_TRUE(img_info(result, &path, 0, nullptr));
    EXPECT_EQ(result.find("bpp")->intValue(), bits);
    EXPECT_EQ(result.find("clr")->string(), "Gray");
  }
}

// Formats whose reader decodes every pixel to report a header are described
// from the header alone, and still decoded for thumbnails.
TEST_F(ImageFixtures, HeaderOnlyFormats) {
  const struct {
    const char *name, *format;
    bool grey;
    int bpp;
    const char *clr;
    bool indexed;
  } cases[] = {
      {"rgb.bmp", "bmp", false, 24, "RGB", false}, {"grey.bmp", "bmp", true, 24, "RGB", false},
      {"rgb.tga", "tga", false, 24, "RGB", false}, {"grey.tga", "tga", true, 8, "Gray", false},
      {"rgb.pcx", "pcx", false, 24, "RGB", false}, {"rgb.psd", "psd", false, 48, "RGB", false},  // 16-bit
      {"grey.psd", "psd", true, 16, "Gray", false},
  };
  TempDir out;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    MakeMagick(file(c.name), 48, 32, c.format, c.grey);
    TRValue result = TRValue::object();
    std::string path = file(c.name);
    ASSERT_TRUE(img_info(result, &path, 0, nullptr));
    EXPECT_EQ(result.find("width")->intValue(), 48);
    EXPECT_EQ(result.find("height")->intValue(), 32);
    EXPECT_EQ(result.find("bpp")->intValue(), c.bpp);
    EXPECT_EQ(result.find("clr")->string(), c.clr);
    EXPECT_EQ(result.find("idxclr")->boolValue(), c.indexed);
    EXPECT_EQ(result.find("orn")->intValue(), 1);
    EXPECT_EQ(*result.find("count"), TRValue(1u));
    scale_args req;
    req.spath = path;
    req.tpath = out.file("t.jpg");
    req.width = req.height = 24;
    TRErrorObject error;
    ASSERT_TRUE(img_scale(req, &error)) << error.description;
    EXPECT_EQ(ReadPicture(req.tpath).width, 24);
    EXPECT_EQ(ReadPicture(req.tpath).height, 16);
  }
  // Headers that claim more pixels than the file holds: the facts are the
  // header's (nothing was decoded to give them), a thumbnail is refused.
  auto withSides = [&](const char *name, size_t widthAt, size_t heightAt, bool bigEndian, uint32_t w, uint32_t h) {
    std::string bytes = ReadFile(file(name));
    auto put = [&](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (bigEndian ? 24 - 8 * i : 8 * i));
    };
    put(widthAt, w);
    put(heightAt, h);
    return out.write(std::string("huge-") + name, bytes);
  };
  for (const std::string &huge : {withSides("rgb.bmp", 18, 22, false, 20000, 15000),
                                  withSides("rgb.psd", 18, 14, true, 20000, 15000)}) {
    SCOPED_TRACE(huge);
    TRValue result = TRValue::object();
    ASSERT_TRUE(img_info(result, &huge, 0, nullptr));
    EXPECT_EQ(result.find("width")->intValue(), 20000);
    EXPECT_EQ(result.find("height")->intValue(), 15000);
    scale_args req;
    req.spath = huge;
    req.tpath = out.file("h.jpg");
    req.width = req.height = 64;
    TRErrorObject error;
    EXPECT_FALSE(img_scale(req, &error));
    EXPECT_EQ(error.description, "CGImageSourceCreateThumbnailAtIndex() error");
  }
}

// A HEIF's own thumbnail stands for the picture when it covers the size
// asked for; a smaller one is passed over for the full picture.
TEST_F(ImageFixtures, HeifThumbnailsComeFromTheirOwnThumbnailWhenLargeEnough) {
  // Red picture, blue embedded thumbnail: the colour tells which was used.
  MakeHeicWithThumbnail(file("thumb.heic"), 256, 0xC00000, 128, 0x0000C0);
  const struct {
    int box;
    uint32_t colour;
  } cases[] = {{64, 0x0000C0}, {128, 0x0000C0}, {200, 0xC00000}};
  TempDir out;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.box);
    scale_args req = scaleRequest(file("thumb.heic"), out.file("h.jpg"), 0, c.box, c.box);
    TRErrorObject error;
    ASSERT_TRUE(img_scale(req, &error)) << error.description;
    EXPECT_EQ(ReadPicture(req.tpath).width, c.box);
    uint32_t pixel = PixelAt(req.tpath, c.box / 2, c.box / 2);
    EXPECT_TRUE(Near(pixel, c.colour, 24)) << std::hex << pixel;
  }
  // The facts are the main picture's.
  TRValue result = TRValue::object();
  std::string path = file("thumb.heic");
  ASSERT_TRUE(img_info(result, &path, 0, nullptr));
  EXPECT_EQ(result.find("width")->intValue(), 256);
}

// A HEIC made by heif-enc with its thumbnail, and an animated AVIF made by
// avifenc: thumbnails upright, of the first frame, with the main picture's
// facts.
TEST_F(ImageFixtures, HeifAndAnimatedAvifFromTheirEncoders) {
  TempDir work;
  MakeImage(work.file("a.png"), 400, 300);
  MakeSolid(work.file("b.png"), 400, 300, 0x00C000);
  const std::vector<std::vector<std::string>> commands = {
      {"heif-enc", "-q", "80", "-t", "160", work.file("a.png"), "-o", work.file("photo.heic")},
      {"avifenc", "-s", "10", work.file("a.png"), work.file("b.png"), "-o", work.file("anim.avif")},
  };
  for (const auto &argv : commands) {
    RunResult run = RunCommand(argv);
    ASSERT_EQ(run.status, 0) << argv[0] << ": " << run.output;
  }
  for (const char *name : {"photo.heic", "anim.avif"}) {
    SCOPED_TRACE(name);
    std::string path = work.file(name);
    TRValue result = TRValue::object();
    TRErrorObject error;
    ASSERT_TRUE(img_info(result, &path, 0, &error)) << error.description;
    EXPECT_EQ(result.find("width")->intValue(), 400);
    EXPECT_EQ(result.find("height")->intValue(), 300);
    scale_args req = scaleRequest(path, work.file("t.jpg"), 0, 100, 100);
    ASSERT_TRUE(img_scale(req, &error)) << error.description;
    Picture p = ReadPicture(req.tpath);
    EXPECT_EQ(p.width, 100);
    EXPECT_EQ(p.height, 75);
    // The gradient's first frame, the right way round: red rises to the
    // right, green downwards (the second frame is plain green).
    uint32_t left = PixelAt(req.tpath, 3, 37), right = PixelAt(req.tpath, 96, 37);
    EXPECT_LT((left >> 16) & 255, 60u) << std::hex << left;
    EXPECT_GT((right >> 16) & 255, 190u) << std::hex << right;
    EXPECT_GT((PixelAt(req.tpath, 50, 72) >> 8) & 255, (PixelAt(req.tpath, 50, 3) >> 8) & 255);
  }
}

// A picture of 400 megapixels is thumbnailed and shown from what its decode
// costs at the size asked for: a JPEG decoded at an eighth, a PNG whose rows
// stream. A PNG claiming the same size from too few bytes still is not.
TEST_F(ImageFixtures, HugePicturesGetThumbnailsAndViews) {
  TempDir big;
  MakeImage(big.file("huge.jpg"), 20000, 15000, 6);
  MakeImage(big.file("huge.png"), 20000, 20000);
  const struct {
    const char *name;
    int width, height;  // as reported, upright
  } cases[] = {{"huge.jpg", 15000, 20000}, {"huge.png", 20000, 20000}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = big.file(c.name);
    TRValue result = TRValue::object();
    TRErrorObject error;
    ASSERT_TRUE(img_info(result, &path, 0, &error)) << error.description;
    EXPECT_EQ(result.find("width")->intValue(), c.width);
    EXPECT_EQ(result.find("height")->intValue(), c.height);
    for (int box : {256, 1280}) {
      scale_args req = scaleRequest(path, big.file("t.jpg"), 0, box, box);
      ASSERT_TRUE(img_scale(req, &error)) << box << ": " << error.description;
      Picture p = ReadPicture(req.tpath);
      EXPECT_EQ(p.height, box);
      EXPECT_EQ(p.width, box * c.width / c.height);
      // Upright: the stored left edge (no red) is the top of the turned JPEG.
      uint32_t top = PixelAt(req.tpath, p.width / 2, 2), bottom = PixelAt(req.tpath, p.width / 2, p.height - 3);
      if (c.width < c.height) {
        EXPECT_LT((top >> 16) & 255, 60u) << std::hex << top;
        EXPECT_GT((bottom >> 16) & 255, 190u) << std::hex << bottom;
      }
    }
  }
  // 400 megapixels of 16-bit RGBA (3.2 GB) deflated into 3 MB: over what
  // a picture's bytes carry.
  std::string bomb = transparentPng(big, "claims.png", 20000, 20000, false, 0);
  ASSERT_GT(fs::file_size(bomb), 1u << 20);
  scale_args req = scaleRequest(bomb, big.file("b.jpg"), 0, 256, 256);
  TRErrorObject error;
  EXPECT_FALSE(img_scale(req, &error));
  EXPECT_EQ(error.description, "CGImageSourceCreateThumbnailAtIndex() error");
  EXPECT_FALSE(fs::exists(req.tpath));
}

// minfo reports `width` x `height` of the file at `path`, and its
// thumbnail in a box of `box` written to `out` is outWidth x outHeight.
void expectSidesAndThumbnail(const std::string &path, int width, int height, int box, const std::string &out,
                             int outWidth, int outHeight) {
  TRValue result = TRValue::object();
  TRErrorObject error;
  ASSERT_TRUE(img_info(result, &path, 0, &error)) << error.description;
  EXPECT_EQ(result.find("width")->intValue(), width);
  EXPECT_EQ(result.find("height")->intValue(), height);
  scale_args req = scaleRequest(path, out, 0, box, box);
  ASSERT_TRUE(img_scale(req, &error)) << error.description;
  Picture p = ReadPicture(req.tpath);
  EXPECT_EQ(p.width, outWidth);
  EXPECT_EQ(p.height, outHeight);
}

// A DNG reports the sides of its raw picture (its default crop where it
// has one), turned as its orientation says, and is thumbnailed from its
// rendered preview, upright and never enlarged.
TEST_F(ImageFixtures, DngReportsTheRawSidesAndThumbnailsItsPreview) {
  TempDir work;
  MakeDng(work.file("crop.dng"), 160, 120, 4000, 3000, 3984, 2988, 1);
  MakeDng(work.file("turned.dng"), 160, 120, 4000, 3000, 0, 0, 6);
  const struct {
    const char *name;
    int width, height;  // reported
    int box, outWidth, outHeight;
  } cases[] = {
      {"crop.dng", 3984, 2988, 100, 100, 75},
      {"crop.dng", 3984, 2988, 1280, 160, 120},
      {"turned.dng", 3000, 4000, 100, 75, 100},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.box));
    expectSidesAndThumbnail(work.file(c.name), c.width, c.height, c.box, work.file("t.jpg"), c.outWidth, c.outHeight);
  }
  // Turned a quarter clockwise: the preview's left edge (no red) on top.
  scale_args req = scaleRequest(work.file("turned.dng"), work.file("o.jpg"), 0, 100, 100);
  ASSERT_TRUE(img_scale(req, nullptr));
  EXPECT_LT((PixelAt(req.tpath, 37, 2) >> 16) & 255, 60u);
  EXPECT_GT((PixelAt(req.tpath, 37, 97) >> 16) & 255, 190u);
}

// A camera raw (here a DNG whose first image is the Bayer mosaic itself)
// reports the sides of its picture, turned as it says, and is thumbnailed
// from the camera's preview where that covers the box, else from a
// half-size decode of its raw data (the whole of it for more than half its
// side), upright either way, and a part of it from the whole;
// what only looks like a raw file by its name gets an error and no file.
TEST_F(ImageFixtures, ARawFileIsDecodedAtHalfSizeUprightAndInItsOwnSides) {
  TempDir work;
  MakeRawDng(work.file("plain.dng"), 600, 400, 1);
  MakeRawDng(work.file("turned.dng"), 600, 400, 6);
  const struct {
    const char *name;
    int width, height;  // reported
    int box, outWidth, outHeight;
    int brightX, brightY, darkX, darkY;  // in the thumbnail
  } cases[] = {
      {"plain.dng", 600, 400, 120, 120, 80, 20, 40, 100, 40},
      {"plain.dng", 600, 400, 1000, 600, 400, 100, 200, 450, 200},  // more than half its side: the whole raw
      {"turned.dng", 400, 600, 120, 80, 120, 40, 20, 40, 100},     // a quarter clockwise: the left on top
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.box));
    std::string out = work.file("t.jpg");
    expectSidesAndThumbnail(work.file(c.name), c.width, c.height, c.box, out, c.outWidth, c.outHeight);
    uint32_t bright = PixelAt(out, c.brightX, c.brightY), dark = PixelAt(out, c.darkX, c.darkY);
    EXPECT_GT((bright >> 8) & 255, 150u) << std::hex << bright;
    EXPECT_LT((dark >> 8) & 255, 110u) << std::hex << dark;
  }
  // A part of it, as a viewer zoomed in asks for: the middle of the
  // picture at its own pixels, bright on its left and dark on its right.
  region_args part{work.file("plain.dng"), work.file("part.jpg"), 0, 600, 250, 100, 100, 100};
  ASSERT_TRUE(img_region(part, nullptr));
  EXPECT_EQ(ReadPicture(part.tpath).width, 100);
  EXPECT_GT((PixelAt(part.tpath, 20, 50) >> 8) & 255, 150u);
  EXPECT_LT((PixelAt(part.tpath, 80, 50) >> 8) & 255, 110u);
  // With the camera's preview beside the raw data: the preview, turned as
  // the raw file says, where it covers the box; the raw data past it.
  MakeRawDng(work.file("preview.dng"), 600, 400, 6, 300, 200);
  const struct {
    int box, outWidth, outHeight;
    bool magenta;
  } previews[] = {{120, 80, 120, true}, {300, 200, 300, true}, {500, 333, 500, false}};
  for (const auto &c : previews) {
    SCOPED_TRACE("preview " + std::to_string(c.box));
    std::string out = work.file("p.jpg");
    expectSidesAndThumbnail(work.file("preview.dng"), 400, 600, c.box, out, c.outWidth, c.outHeight);
    EXPECT_EQ(Near(PixelAt(out, c.outWidth / 2, c.outHeight / 2), 0xff00ff, 40), c.magenta)
        << std::hex << PixelAt(out, c.outWidth / 2, c.outHeight / 2);
  }
  std::mt19937 random(3);
  std::string noise(64 * 1024, '\0');
  for (char &ch : noise) ch = static_cast<char>(random());
  std::string whole;
  {
    std::ifstream in(work.file("plain.dng"), std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  const struct {
    std::string name, bytes;
    bool mayGive;  // a raw file cut short may still give the rows it holds
  } broken[] = {
      {"noise.cr2", noise, false},
      {"tiff.nef", "II*" + std::string(1, '\0') + std::string(200, '\0'), false},
      {"cut.dng", whole.substr(0, 2000), true},
      {"half.dng", whole.substr(0, whole.size() / 2), true},
  };
  for (const auto &[name, bytes, mayGive] : broken) {
    SCOPED_TRACE(name);
    std::string path = work.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    scale_args req = scaleRequest(path, work.file("broken.jpg"), 0, 100, 100);
    TRErrorObject error;
    if (img_scale(req, &error)) {
      EXPECT_TRUE(mayGive);
      EXPECT_GT(ReadPicture(req.tpath).width, 0);
      std::filesystem::remove(req.tpath);
    } else {
      EXPECT_FALSE(error.description.empty());
      EXPECT_FALSE(std::filesystem::exists(req.tpath));
    }
  }
}

// A part of a large picture at a scale, as a viewer zoomed in asks for
// it: the same pixels as the whole picture upright, scaled and cut there
// (a JPEG decoded shrunk, a turned photo's part found where it is
// stored), cut at the picture's edges, never enlarged.
TEST_F(ImageFixtures, ARegionIsThePartOfTheUprightPictureAtItsScale) {
  TempDir work;
  MakeImage(work.file("big.jpg"), 4000, 3000);
  MakeImage(work.file("turned.jpg"), 4000, 3000, 6);
  MakeImage(work.file("big.png"), 3000, 2000);
  const struct {
    const char *name;
    int side, x, y, w, h;
    int outWidth, outHeight;
  } cases[] = {
      {"big.jpg", 4000, 1000, 500, 800, 600, 800, 600},  // its own pixels
      {"big.jpg", 1000, 200, 100, 300, 200, 300, 200},   // a quarter: decoded at 1/4
      {"big.jpg", 1000, 900, 700, 300, 300, 100, 50},    // cut at the corner
      {"turned.jpg", 2000, 100, 900, 400, 300, 400, 300},
      {"turned.jpg", 4000, 2000, 3000, 500, 500, 500, 500},
      {"big.png", 1500, 700, 400, 500, 300, 500, 300},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.side) + " " + std::to_string(c.x) + "," +
                 std::to_string(c.y));
    region_args req{work.file(c.name), work.file("part.jpg"), 0, c.side, c.x, c.y, c.w, c.h};
    TRErrorObject error;
    ASSERT_TRUE(img_region(req, &error)) << error.description;
    Picture p = ReadPicture(req.tpath);
    EXPECT_EQ(p.width, c.outWidth);
    EXPECT_EQ(p.height, c.outHeight);
    EXPECT_LT(DifferenceFromLibraryRegion(req.tpath, work.file(c.name), c.side, c.x, c.y, c.w, c.h), 4.0);
  }
  const struct {
    int side, x, y, w, h;
    const char *error;
  } refused[] = {
      {5000, 0, 0, 100, 100, "The region cannot be made"},  // larger than the picture
      {1000, 1000, 0, 100, 100, "The region cannot be made"},  // past its right edge
      {1000, -1, 0, 100, 100, "Invalid region"},
      {1000, 0, 0, 9000, 9000, "Invalid region"},
  };
  for (const auto &r : refused) {
    TRValue args = TRValue::object();
    args.set("spath", work.file("big.jpg"));
    args.set("tpath", work.file("no.jpg"));
    args.set("index", 0);
    args.set("side", r.side);
    args.set("x", r.x);
    args.set("y", r.y);
    args.set("width", r.w);
    args.set("height", r.h);
    region_args req;
    TRErrorObject error;
    bool ok = img_region_args(args, req, &error) && img_region(req, &error);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error.description, r.error);
    EXPECT_FALSE(std::filesystem::exists(work.file("no.jpg")));
  }
}

TEST(ImageUtilities, IsImageAndFormats) {
  const std::pair<const char *, bool> cases[] = {{"jpg", true}, {"JPG", true}, {"png", true}, {"heic", true},
                                                 {"pdf", false}, {"txt", false}, {"", false}, {"nosuchext", false}};
  for (auto [ext, expected] : cases) EXPECT_EQ(is_image(ext), expected) << ext;
  TRValue formats = img_formats();
  ASSERT_TRUE(formats.isArray());
  std::set<std::string> extensions;
  for (const TRValue &entry : formats.items()) {
    ASSERT_EQ(entry.items().size(), 2u);
    EXPECT_FALSE(entry.items()[0].string().empty());
    extensions.insert(entry.items()[1].string());
  }
  for (const char *ext : {"jpg", "png", "gif", "tif", "webp", "heic", "bmp", "ico", "svg"})
    EXPECT_TRUE(extensions.count(ext)) << ext;
  EXPECT_FALSE(extensions.count("pdf"));
  EXPECT_FALSE(extensions.count("csv"));
}

}  // namespace
