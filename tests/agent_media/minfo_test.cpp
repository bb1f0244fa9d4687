// formats and minfo through the real agent, and PDF facts and page
// thumbnails on documents written by the tests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "image/img_exif.h"
#include "pdf/pdf_cmd.h"
#include "core/tr_json.h"
#include "fixtures.h"
#include "pdf_fixture.h"
#include "support/agent_process.h"
#include "support/files.h"
#include "support/temp_dir.h"

using namespace trovia::test;
namespace fs = std::filesystem;

namespace {

// A bad line is recorded with EXPECT, not ASSERT, because gtest's fatal macros return without a
// value and so can't be used in a function that returns one. The failure message holds both the
// line and the parser's error.
TRValue parse(const std::string &line) {
  TRValue v;
  std::string error;
  EXPECT_TRUE(TRJsonParse(line, v, error)) << line << ": " << error;
  return v;
}

// Compact form serves two purposes here: it is the text sent to the agent, and it is how
// non-string values are shown in the expected facts, so the number 792 reads as 792.
std::string json(const TRValue &v) {
  std::string out;
  TRJsonWrite(v, kTRJsonCompact, out);
  return out;
}

// A null index leaves the key out of args altogether, which is how the tests ask for the default.
// The index is a TRValue rather than an int so that a string or a negative number can be sent too.
// Building the request from values leaves the escaping of quotes in odd paths to the JSON writer.
std::string minfoRequest(const std::string &path, TRValue index = TRValue()) {
  TRValue args = TRValue::object();
  args.set("fpath", TRValue(path));
  if (!index.isNull()) args.set("index", std::move(index));
  TRValue req = TRValue::object();
  req.set("name", TRValue("minfo"));
  req.set("args", std::move(args));
  return json(req);
}

// The reply's keys, without the ones that change from run to run.
std::string stableKeys(const TRValue &res) {
  // Keys are joined in the order members() gives them, so a comparison checks the order as well as
  // the set. A missing file gives "fpath,ftype,mtype".
  std::string keys;
  for (const auto &[k, v] : res.members()) {
    if (!keys.empty()) keys += ",";
    keys += k;
  }
  return keys;
}

// Other fields keep the fixture's defaults. The expected facts further down show such a page as
// 612 by 792 points.
PdfPage page(int rotate = 0) {
  PdfPage p;
  p.rotate = rotate;
  return p;
}

// The documents are built once for the suite and shared through the static dir. Tests that need
// more files add them under names of their own, so they don't disturb what another test expects.
class MediaInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    // Orientation 6 is a quarter turn, so these 400 by 300 pixels must be reported as 300 wide.
    MakeImage(dir->file("photo.jpg"), 400, 300, 6);
    MakeImage(dir->file(".hidden.jpg"), 40, 30);
    fs::create_directory(dir->file("Photos.album"));
    fs::create_symlink(dir->file("photo.jpg"), dir->file("link.JPG"));
    // Quotes, a dollar sign, parentheses, spaces and non-ASCII letters in one name: the path has
    // to survive JSON in both directions and must not be read by a shell.
    MakeImage(dir->file("a \"b\" c'd $(x) é ü.jpg"), 20, 10);
    dir->write("notes.txt", "hello");
    // Opening a FIFO for reading blocks until a writer comes, and none does here. Code that opens
    // this path without first looking at its type would hang the test.
    mkfifo(dir->file("pipe.jpg").c_str(), 0600);
    PdfLayout three;
    three.pages = {page(), page(90), page(180), page(270)};
    // The fourth page goes again, leaving rotations 0, 90 and 180. Valid indexes are 0 to 2, and 3
    // is the first one past the end.
    three.pages.pop_back();
    dir->write("Report.PDF", BuildPdf(three));
    PdfLayout turned;
    // The last page's -90 is the same turn as 270, so pages 2 and 3 must give the same facts.
    turned.pages = {page(90), page(180), page(270), page(-90)};
    dir->write("turned.pdf", BuildPdf(turned));
    PdfLayout cropped;
    PdfPage c;
    c.mediaWidth = 700;
    c.mediaHeight = 900;
    // The crop box holds two corners, not a size: 605.3 - 10 = 595.3 wide and 861.9 - 20 = 841.9
    // high. The reply must give 595 and 841, so the crop box wins over the 700 by 900 media box
    // and fractions are cut off, not rounded.
    c.crop = {10, 20, 605.3, 861.9};
    cropped.pages = {c};
    // Two encodings of text must both come out as UTF-8: UTF-16 with a byte order mark in the
    // title, and a single byte E9 for é in the author. The empty subject, the keywords that are
    // just a byte order mark and the creator that is a name object, not a string, must be left out
    // of the reply.
    cropped.info = {{"Title", "<FEFF00430061006600E9>"}, {"Author", "(Caf\xE9 au lait)"}, {"Subject", "()"},
                    {"Keywords", "<FEFF>"}, {"Creator", "/NotAString"}, {"Producer", "(p)"}};
    dir->write("cropped.pdf", BuildPdf(cropped));
    PdfLayout empty;
    dir->write("empty.pdf", BuildPdf(empty));
    PdfLayout locked;
    locked.pages = {page()};
    locked.encrypted = true;
    dir->write("locked.pdf", BuildPdf(locked));
    PdfLayout damaged;
    damaged.pages = {page()};
    damaged.dropTrailer = true;
    dir->write("damaged.pdf", BuildPdf(damaged));
    dir->write("fake.pdf", "this is not a PDF document at all");
    PdfLayout heavy;
    heavy.pages = {page()};
    // Makes a page that is slow to draw from a small file. The processor time test relies on this
    // file staying under 1 MiB and asserts it.
    heavy.pages[0].heavyDraws = 40;
    dir->write("heavy.pdf", BuildPdf(heavy));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static TempDir *dir;
};
// A static member needs this definition outside the class. It is null except between the suite's
// set-up and tear-down.
TempDir *MediaInfo::dir = nullptr;

TEST_F(MediaInfo, FormatsAndMinfoAreListedInTheirPlaces) {
  AgentProcess agent(AgentPath());
  TRValue help = parse(agent.request("help"));
  std::vector<std::string> names;
  for (const auto &[k, v] : help.find("res")->members()) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "formats"), names.end());
  EXPECT_EQ(help.find("res")->find("formats")->string(), "Supported media formats");
  EXPECT_EQ(help.find("res")->find("minfo")->string(), "Media info");
  // The argument has no meaning for this command and must be ignored, not refused.
  TRValue formats = parse(agent.request("formats?ignored=1"));
  const TRValue *image = formats.find("res")->find("image");
  ASSERT_TRUE(image && image->isArray());
  // The image list is the sole group in the reply, so adding another kind of media means changing
  // this count.
  EXPECT_EQ(formats.find("res")->members().size(), 1u);
  EXPECT_GT(image->items().size(), 8u);
}

TEST_F(MediaInfo, FilesFoldersAndOddPaths) {
  AgentProcess agent(AgentPath());
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // This path has to fit in sun_path, 108 bytes on Linux, so the temporary directory can't be
  // deeply nested. A longer one would be cut and the socket made under another name.
  std::string sockPath = dir->file("s.sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // Binding alone creates the socket's file. Nothing needs to listen, since the agent is asked
  // about the path and not expected to connect.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  // An empty fname marks a path the agent must treat as no file at all: missing, a FIFO, a socket
  // or a device. A folder has no fsize, a dot file gains fhidn, and a text file has the file keys
  // without the image ones. Extensions come back in lower case, so link.JPG gives "jpg".
  const struct {
    std::string path;
    std::string keys;
    std::string fname, fextn;
  } cases[] = {
      {dir->file("photo.jpg"),
       "bpp,clr,count,ctime,fextn,fmode,fname,fpath,fsize,ftype,height,idxclr,index,mtime,mtype,orn,width", "photo",
       "jpg"},
      {dir->file(".hidden.jpg"),
       "bpp,clr,count,ctime,fextn,fhidn,fmode,fname,fpath,fsize,ftype,height,idxclr,index,mtime,mtype,orn,width",
       ".hidden", "jpg"},
      {dir->file("Photos.album"), "ctime,fextn,fmode,fname,fpath,ftype,mtime,mtype", "Photos", "album"},
      {dir->file("Photos.album/"), "ctime,fextn,fmode,fname,fpath,ftype,mtime,mtype", "Photos", "album"},
      {dir->file("link.JPG"),
       "bpp,clr,count,ctime,fextn,fmode,fname,fpath,fsize,ftype,height,idxclr,index,mtime,mtype,orn,width", "link",
       "jpg"},
      {dir->file("a \"b\" c'd $(x) é ü.jpg"),
       "bpp,clr,count,ctime,fextn,fmode,fname,fpath,fsize,ftype,height,idxclr,index,mtime,mtype,orn,width",
       "a \"b\" c'd $(x) é ü", "jpg"},
      {dir->file("notes.txt"), "ctime,fextn,fmode,fname,fpath,fsize,ftype,mtime,mtype", "notes", "txt"},
      {dir->file("missing.jpg"), "fpath,ftype,mtype", "", ""},
      {dir->file("pipe.jpg"), "fpath,ftype,mtype", "", ""},
      {sockPath, "fpath,ftype,mtype", "", ""},
      {"/dev/null", "fpath,ftype,mtype", "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    TRValue reply = parse(agent.request(minfoRequest(c.path)));
    const TRValue *res = reply.find("res");
    ASSERT_TRUE(res) << json(reply);
    EXPECT_EQ(stableKeys(*res), c.keys);
    // The path is echoed just as it was asked, so "Photos.album/" keeps its slash although fname
    // is the same as without it.
    EXPECT_EQ(res->find("fpath")->string(), c.path);
    if (!c.fname.empty()) {
      EXPECT_EQ(res->find("fname")->string(), c.fname);
      EXPECT_EQ(res->find("fextn")->string(), c.fextn);
    } else {
      EXPECT_EQ(res->find("ftype")->numberAsDouble(), 0u);
    }
  }
  close(sock);

  struct stat st;
  // stat follows symbolic links and lstat would not. Taking the photo's own status gives the
  // values the link's reply has to match.
  ASSERT_EQ(stat(dir->file("photo.jpg").c_str(), &st), 0);
  // find returns a pointer into the parsed reply, a temporary that ends with this statement, so
  // the result is copied out. The same form is used in the tests below.
  TRValue link = *parse(agent.request(minfoRequest(dir->file("link.JPG")))).find("res");
  EXPECT_EQ(link.find("fsize")->numberAsDouble(), st.st_size) << "the target's status";
  EXPECT_EQ(link.find("ftype")->numberAsDouble(), 1u);
  // The whole mode is compared, file type bits included, not just the permissions: a regular file
  // with mode 0644 gives octal 100644, which is 33188.
  EXPECT_EQ(link.find("fmode")->numberAsDouble(), st.st_mode & 0xFFFF);
  EXPECT_EQ(link.find("width")->numberAsDouble(), 300) << "orientation 6 swaps";
  EXPECT_EQ(link.find("orn")->numberAsDouble(), 6);
}

// How a photograph was taken, from the EXIF block a camera writes; tags
// that make no sense are left out rather than shown wrong.
TEST_F(MediaInfo, PhotoFactsFromExif) {
  AgentProcess agent(AgentPath());
  std::string photo = dir->file("exif.jpg");
  // Numbers are written as EXIF rationals. The f-number 28/10 must become 2.8. The latitude is 33
  // + 51/60 + 36/3600 = 33.86, negative because of S; the longitude is 70 + 39/60 = 70.65,
  // negative because of W. Altitude reference 0 means above sea level, so 5201/10 stays positive.
  MakeExifJpeg(photo, {{"exif-ifd0-Make", "Canon"},
                       {"exif-ifd0-Model", "Canon EOS R6 Mark II"},
                       {"exif-ifd2-LensModel", "RF50mm F1.8 STM"},
                       {"exif-ifd2-DateTimeOriginal", "2026:01:02 14:05:09"},
                       {"exif-ifd2-ExposureTime", "1/125"},
                       {"exif-ifd2-FNumber", "28/10"},
                       {"exif-ifd2-ISOSpeedRatings", "400"},
                       {"exif-ifd2-FocalLength", "50/1"},
                       {"exif-ifd3-GPSLatitudeRef", "S"},
                       {"exif-ifd3-GPSLatitude", "33/1 51/1 36/1"},
                       {"exif-ifd3-GPSLongitudeRef", "W"},
                       {"exif-ifd3-GPSLongitude", "70/1 39/1 0/1"},
                       {"exif-ifd3-GPSAltitudeRef", "0"},
                       {"exif-ifd3-GPSAltitude", "5201/10"}});
  TRValue res = *parse(agent.request(minfoRequest(photo))).find("res");
  EXPECT_EQ(res.find("make")->string(), "Canon");
  EXPECT_EQ(res.find("model")->string(), "Canon EOS R6 Mark II");
  EXPECT_EQ(res.find("lens")->string(), "RF50mm F1.8 STM");
  // EXIF separates the date with colons; the reply uses the ISO 8601 form, without a time zone
  // because the tag has none.
  EXPECT_EQ(res.find("taken")->string(), "2026-01-02T14:05:09");
  EXPECT_DOUBLE_EQ(res.find("exposure")->numberAsDouble(), 1.0 / 125);
  EXPECT_DOUBLE_EQ(res.find("fnumber")->numberAsDouble(), 2.8);
  EXPECT_EQ(res.find("iso")->numberAsDouble(), 400);
  EXPECT_DOUBLE_EQ(res.find("focal")->numberAsDouble(), 50);
  // Adding degrees, minutes and seconds brings rounding errors, so the position gets a small
  // tolerance where the single divisions above are compared as doubles.
  EXPECT_NEAR(res.find("lat")->numberAsDouble(), -33.86, 1e-9);
  EXPECT_NEAR(res.find("lon")->numberAsDouble(), -70.65, 1e-9);
  EXPECT_DOUBLE_EQ(res.find("alt")->numberAsDouble(), 520.1);
  // The image's own facts are there as before.
  EXPECT_EQ(res.find("width")->numberAsDouble(), 16);
  EXPECT_EQ(res.find("mtype")->numberAsDouble(), 1);

  // A camera whose clock was never set, a zero denominator, a position
  // without its longitude: none of them is reported.
  std::string odd = dir->file("odd.jpg");
  MakeExifJpeg(odd, {{"exif-ifd0-Make", "  "},
                     {"exif-ifd2-DateTimeOriginal", "0000:00:00 00:00:00"},
                     {"exif-ifd2-ExposureTime", "1/0"},
                     {"exif-ifd3-GPSLatitudeRef", "N"},
                     {"exif-ifd3-GPSLatitude", "52/1 31/1 0/1"}});
  TRValue plain = *parse(agent.request(minfoRequest(odd))).find("res");
  // The list also holds keys whose tags were not written to this file, such as model and iso.
  // Absent and senseless tags must look alike: find returns null for both.
  for (const char *key : {"make", "model", "lens", "taken", "exposure", "fnumber", "iso", "focal", "lat", "lon", "alt"})
    EXPECT_FALSE(plain.find(key)) << key;
  EXPECT_EQ(plain.find("width")->numberAsDouble(), 16);
}

// The field text is the raw value followed by a bracketed tail with the readable value, type,
// component count and size. The raw value may hold brackets itself, as in "A (B)", and the
// readable one may hold commas, as in "52, 31, 12.34", so cutting at the first bracket or counting
// commas from the left gives wrong results. Text without a complete tail gives an empty value.
TEST(ExifValue, RawValueOfTheLibrarysFieldText) {
  const std::pair<const char *, const char *> cases[] = {
      {"Canon (Canon, ASCII, 6 components, 6 bytes)", "Canon"},
      {"A (B) (A (B), ASCII, 6 components, 6 bytes)", "A (B)"},
      {"1/125 (1/125 sec., Rational, 1 components, 8 bytes)", "1/125"},
      {"52/1 31/1 1234/100 (52, 31, 12.34, Rational, 3 components, 24 bytes)", "52/1 31/1 1234/100"},
      {"1 (Sea level, Byte, 1 component, 1 byte)", "1"},
      {"-1/3 (-0.33 EV, SRational, 1 components, 8 bytes)", "-1/3"},
      {"Canon (Canon, ASCII, 6 components, 6 bytes", ""},
      {"no tail", ""},
  };
  for (const auto &[field, raw] : cases) EXPECT_EQ(TRExifRawValue(field), raw) << field;
}

TEST_F(MediaInfo, ArgumentsAndTimes) {
  AgentProcess agent(AgentPath());
  std::string file = dir->file("times.jpg");
  MakeImage(file, 10, 10);
  // The first entry is the access time and the second the modification time. 1 s and 999900000 ns
  // is 1999.9 ms, which must be reported as 1999: rounding would give 2000.
  struct timespec times[2] = {{1, 999900000}, {1, 999900000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  TRValue res = *parse(agent.request(minfoRequest(file, TRValue("1")))).find("res");
  EXPECT_EQ(res.find("mtime")->numberAsDouble(), 1999);
  EXPECT_EQ(res.find("index")->numberAsDouble(), 0) << "a string index means 0";

  // The replies are compared as whole strings. A bare command, an empty value and a number in
  // place of the path count as the same mistake, in the query form as well as the JSON form.
  const std::pair<std::string, std::string> errors[] = {
      {"minfo", "{\"err\":\"Required 'fpath' argument is missing\"}"},
      {"minfo?fpath=", "{\"err\":\"Required 'fpath' argument is missing\"}"},
      {"{\"name\":\"minfo\",\"args\":{\"fpath\":5}}", "{\"err\":\"Required 'fpath' argument is missing\"}"},
      {minfoRequest(file, TRValue(-1)), "{\"err\":\"Negative 'index' argument\"}"},
  };
  for (const auto &[request, reply] : errors) EXPECT_EQ(agent.request(request), reply) << request;

  // An image index beyond the file's images: file keys only, no error.
  TRValue beyond = *parse(agent.request(minfoRequest(file, TRValue(1)))).find("res");
  EXPECT_EQ(stableKeys(beyond), "ctime,fextn,fmode,fname,fpath,fsize,ftype,mtime,mtype");
  EXPECT_EQ(beyond.find("mtype")->numberAsDouble(), 0);
}

TEST_F(MediaInfo, PdfFacts) {
  AgentProcess agent(AgentPath());
  const struct {
    const char *file;
    int index;
    // Page rotation is reported as an EXIF orientation: 0 gives 1, 90 gives 8, 180 gives 3 and 270
    // gives 6. Quarter turns swap the sides, so a 612 by 792 page turned by 90 is 792 wide and 612
    // high. A document that can't be used still gets a normal reply with the file keys, an error
    // text and mtype 0.
    const char *facts;  // the PDF keys of the reply, or its error
  } cases[] = {
      {"Report.PDF", 0, "count=3 height=792 index=0 mtype=8 orn=1 width=612"},
      {"Report.PDF", 1, "count=3 height=612 index=1 mtype=8 orn=8 width=792"},
      {"Report.PDF", 2, "count=3 height=792 index=2 mtype=8 orn=3 width=612"},
      {"Report.PDF", 3, "error=PDF page number is greater than total number of pages mtype=0"},
      {"turned.pdf", 2, "count=4 height=612 index=2 mtype=8 orn=6 width=792"},
      {"turned.pdf", 3, "count=4 height=612 index=3 mtype=8 orn=6 width=792"},
      {"cropped.pdf", 0,
       "author=Café au lait count=1 height=841 index=0 mtype=8 orn=1 producer=p title=Café width=595"},
      {"empty.pdf", 0, "error=PDF document has no pages mtype=0"},
      {"locked.pdf", 0, "error=Encrypted PDF document mtype=0"},
      {"fake.pdf", 0, "error=Unable to open PDF document mtype=0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
    TRValue res = *parse(agent.request(minfoRequest(dir->file(c.file), TRValue(c.index)))).find("res");
    EXPECT_EQ(res.find("fextn")->string(), "pdf");
    std::string facts;
    for (const auto &[k, v] : res.members()) {
      // Keys that describe the file, not the document, are skipped: sizes, times and paths differ
      // between runs. Whatever else the agent adds ends up in facts and fails the comparison.
      if (k == "fpath" || k == "ftype" || k == "fsize" || k == "fmode" || k == "fextn" || k == "fname" ||
          k == "ctime" || k == "mtime")
        continue;
      if (!facts.empty()) facts += " ";
      // Strings are added as they are, since json() would put them in quotes and escape them.
      facts += k + "=" + (v.isString() ? v.string() : json(v));
    }
    EXPECT_EQ(facts, c.facts);
  }
  // A file cut before its trailer is either rebuilt by the reader or
  // refused; either way the reply is a success.
  TRValue damaged = *parse(agent.request(minfoRequest(dir->file("damaged.pdf")))).find("res");
  EXPECT_TRUE(damaged.find("mtype")->numberAsDouble() == 8 || damaged.find("error")) << json(damaged);
}

TEST_F(MediaInfo, PdfPageThumbnails) {
  TempDir out;
  // pdf_scale is called directly, without an agent. The locked document with index -1 fixes the
  // order of the checks: the encryption is reported before the bad index. The FIFO must be refused
  // without waiting for a writer.
  struct {
    const char *file;
    int index, width, height;
    const char *error;  // nullptr: success
  } cases[] = {
      {"Report.PDF", 0, 160, 160, nullptr},
      {"Report.PDF", 1, 200, 100, nullptr},
      {"cropped.pdf", 0, 50, 400, nullptr},
      {"Report.PDF", -1, 160, 160, "PDF page not found"},
      {"Report.PDF", 3, 160, 160, "PDF page number is greater than total number of pages"},
      {"locked.pdf", 0, 160, 160, "Encrypted PDF document"},
      {"locked.pdf", -1, 160, 160, "Encrypted PDF document"},
      {"empty.pdf", 0, 160, 160, "PDF document has no pages"},
      {"fake.pdf", 0, 160, 160, "Unable to open PDF document"},
      {"pipe.jpg", 0, 160, 160, "Unable to open PDF document"},
      {"Report.PDF", 0, 0, 160, "Error creating CG context"},
      {"Report.PDF", 0, 160, -5, "Error creating CG context"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(c.index));
    scale_args req;
    req.spath = dir->file(c.file);
    req.tpath = out.file("page.jpg");
    // The cases share one target, so a picture left by an earlier success would make the later
    // check for no output fail.
    fs::remove(req.tpath);
    req.index = c.index;
    req.width = c.width;
    req.height = c.height;
    req.bcolor = 0xFF0000;  // not used for pages
    TRErrorObject error;
    bool ok = pdf_scale(req, &error);
    if (c.error) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error.description, c.error);
      EXPECT_FALSE(fs::exists(req.tpath));
      continue;
    }
    ASSERT_TRUE(ok) << error.description;
    Picture p = ReadPicture(req.tpath);
    // The picture has exactly the size asked for, even where its shape is far from the page's, as
    // with 50 by 400. The page is fitted inside and the rest is margin.
    EXPECT_EQ(p.width, c.width);
    EXPECT_EQ(p.height, c.height);
  }
  // A portrait page in a square: centred, blue page, white side margins,
  // the red corner at the top left.
  scale_args req;
  req.spath = dir->file("Report.PDF");
  req.tpath = out.file("p0.jpg");
  req.width = req.height = 160;
  // A null error pointer is allowed for callers that don't want the text. The scale is 160/792, so
  // the page is about 124 pixels wide and covers x from about 18 to 142. Columns 3 and 156 are
  // therefore margin, and x = 22 is just inside the page's left edge.
  ASSERT_TRUE(pdf_scale(req, nullptr));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 80, 80), 0x0000FF));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 3, 80), 0xFFFFFF));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 156, 80), 0xFFFFFF));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 22, 5), 0xFF0000));
  // Turned a quarter clockwise, the page's top-left corner is at the top right.
  req.index = 1;
  req.width = 200;
  req.height = 100;
  ASSERT_TRUE(pdf_scale(req, nullptr));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 150, 5), 0xFF0000));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 50, 5), 0x0000FF));
  EXPECT_TRUE(Near(PixelAt(req.tpath, 10, 50), 0xFFFFFF));
}

// Processor time used so far by the children this process has waited for
// (the copies that drew the pages), in seconds.
double childProcessorSeconds() {
  struct rusage used = {};
  // RUSAGE_CHILDREN counts children that have ended and been waited for, and it adds up over the
  // life of the process. Callers take the difference of two readings, which works because the
  // drawing child has been collected by the time pdf_scale returns.
  getrusage(RUSAGE_CHILDREN, &used);
  return static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
         static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
}

// Pages that would take a minute of processor time to draw fail once their
// time is used up, whatever the size of their file, with a clear error and
// well before the server gives up on the agent (30 s); the pages of files
// of the same sizes that are honest work draw, and the agent goes on.
TEST_F(MediaInfo, ExpensivePagesStopAtTheirProcessorTimeAndHonestOnesDraw) {
  TempDir files, out;
  PdfLayout shaded;
  shaded.pages = {page()};
  shaded.pages[0].shadings = 30000;
  // Padding takes this file over 1 MiB while heavy.pdf stays below it, so the limit is tried on
  // both sides of that size. The two assertions that follow guard this, should the fixtures
  // change.
  shaded.padding = size_t{1} << 20;
  const std::string large = files.write("shaded.pdf", BuildPdf(shaded));
  ASSERT_GT(fs::file_size(large), 1u << 20);
  ASSERT_LT(fs::file_size(dir->file("heavy.pdf")), 1u << 20);
  for (const std::string &path : {dir->file("heavy.pdf"), large}) {
    SCOPED_TRACE(path);
    scale_args req;
    req.spath = path;
    req.tpath = out.file("expensive.jpg");
    req.width = req.height = 256;
    TRErrorObject error;
    double before = childProcessorSeconds();
    EXPECT_FALSE(pdf_scale(req, &error));
    EXPECT_EQ(error.description, "PDF page takes too long to draw");
    // Processor time is measured, not elapsed time, so a busy machine doesn't make this fail. 15 s
    // is half of what the server waits.
    EXPECT_LT(childProcessorSeconds() - before, 15.0);
    EXPECT_FALSE(fs::exists(req.tpath));
  }

  // A photograph of 3.8 megapixels as a page, in a file over 1 MB.
  MakeNoisyJpeg(files.file("photo.jpg"), 2400, 1600, 0x30A050);
  PdfLayout photo;
  photo.pages = {page()};
  // 720 by 480 has the same 3:2 shape as the 2400 by 1600 picture, so the photograph fills the
  // page undistorted.
  photo.pages[0].mediaWidth = 720;
  photo.pages[0].mediaHeight = 480;
  photo.pages[0].jpeg = ReadFile(files.file("photo.jpg"));
  photo.pages[0].jpegWidth = 2400;
  photo.pages[0].jpegHeight = 1600;
  const std::string real = files.write("photo.pdf", BuildPdf(photo));
  ASSERT_GT(fs::file_size(real), 1u << 20);
  // These run after the two expensive pages, so they also show that a stopped drawing doesn't
  // spoil later ones in the same process.
  const struct {
    std::string path;
    uint32_t colour;
  } honest[] = {{real, 0x30A050}, {dir->file("Report.PDF"), 0x0000FF}};
  for (const auto &c : honest) {
    SCOPED_TRACE(c.path);
    scale_args req;
    req.spath = c.path;
    req.tpath = out.file("honest.jpg");
    req.width = req.height = 256;
    TRErrorObject error;
    ASSERT_TRUE(pdf_scale(req, &error)) << error.description;
    // The centre lies on the page in both cases: the photo page is about 171 pixels high in 256,
    // with its margins above and below. The wider tolerance allows for the noise left after
    // scaling.
    EXPECT_TRUE(Near(PixelAt(req.tpath, 128, 128), c.colour, 16));
  }
}

}  // namespace
