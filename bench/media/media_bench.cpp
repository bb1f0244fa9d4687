// Media benchmark. Makes its inputs in a temporary folder, then times:
//  - img_scale to 256 px in process (a fresh process per input, for its
//    peak memory) against vipsthumbnail and ImageMagick's convert as whole
//    processes, among them a HEIC with its own thumbnail (target: at most
//    twice vipsthumbnail's time) and 20000 x 20000 JPEG and PNG files;
//  - minfo per request through the running agent;
//  - a PDF page thumbnail through the agent against pdftoppm;
//  - scale of a 24 MP JPEG through the agent against the same peers;
//  - throughput (minfo then scale, as the media server does) over 200
//    mixed files and folders;
//  - minfo of large BMP, PSD, TGA and PCX files, which must read the
//    header only: under 5 ms a request and under 20 MB of extra memory;
//  - the agent's peak memory for an 8000 x 8000 folder icon and PDF page:
//    at most 1.5 times the output bitmap (256 MB) over the agent's own base
//    (its peak after the same kind of request at 256 px); a PDF page is
//    drawn in a copy of the agent, whose peak is added;
//  - minfo and scale of small files that claim huge sizes (a 35-byte GIF,
//    a PNG, a lossless WebP, a TIFF of one huge strip, a PDF page drawing
//    a deeply compressed image once, and one drawing it 40 times): each
//    request at most 400 MB over the agent's idle size and, the files being
//    under 1 MB, at most 1 s.
// Usage: media_bench [repetitions] | media_bench --hostile
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <vips/vips8>
#include <zlib.h>

#include "image/img_cmd.h"
#include "image/img_lib.h"
#include "core/tr_json.h"

extern char **environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vips::VImage;

namespace {

int reps = 5;
double lastAgentPeakMB = 0;

// Peak resident memory of a process in MB (its own high-water mark, which
// unlike the rusage figure does not carry over the spawning parent's).
double peakMB(pid_t pid) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  double ms = 0;
  double peakMB = 0;
  bool ok = false;
};

// Runs argv as a whole process, output discarded; wall time and peak RSS.
Run runProcess(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid;
  Run r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  r.ms = ms(Clock::now() - start);
  r.peakMB = ru.ru_maxrss / 1024.0;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

Run bestOf(const std::vector<std::string> &args) {
  std::vector<double> times;
  Run last;
  for (int i = 0; i < reps; ++i) {
    last = runProcess(args);
    times.push_back(last.ms);
  }
  last.ms = median(times);
  return last;
}

// img_scale in a fresh process (this program started again in its scaling
// mode, as the image library's threads do not survive a fork): median time
// of `reps` scalings after one warm-up that starts the library, and the
// process's peak RSS.
Run inProcessScale(const std::string &src, const std::string &dst) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string r = std::to_string(reps);
  const char *argv[] = {"/proc/self/exe", "--scale", src.c_str(), dst.c_str(), r.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) != 0) return {};
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  char buf[64] = {};
  [[maybe_unused]] ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status;
  struct rusage ru;
  wait4(pid, &status, 0, &ru);
  double m = 0, peak = 0;
  std::sscanf(buf, "%lf %lf", &m, &peak);
  return {m, peak, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

int scaleMode(const char *src, const char *dst) {
  scale_args req;
  req.spath = src;
  req.tpath = dst;
  req.width = req.height = 256;
  std::vector<double> times;
  bool ok = img_scale(req, nullptr);
  for (int i = 0; i < reps && ok; ++i) {
    auto start = Clock::now();
    ok = img_scale(req, nullptr);
    times.push_back(ms(Clock::now() - start));
  }
  std::printf("%f %f\n", ok ? median(times) : -1.0, peakMB(0));
  return ok ? 0 : 1;
}

// The agent, driven over pipes.
class Agent {
 public:
  // With `log`, the agent logs in detail to that file.
  explicit Agent(const char *log = nullptr) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(2);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (log) posix_spawn_file_actions_addopen(&fa, 2, log, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char *argv[] = {const_cast<char *>(TROVIA_AGENT_PATH), const_cast<char *>(log ? "-debug" : nullptr), nullptr};
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ) != 0) std::exit(2);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    line();  // ready
  }
  ~Agent() {
    lastAgentPeakMB = peakMB(pid_);
    close(to_);
    int status;
    struct rusage ru;
    wait4(pid_, &status, 0, &ru);
    close(from_);
  }
  // The agent's peak resident memory so far.
  double peak() const { return peakMB(pid_); }
  std::string request(const std::string &text) {
    std::string l = text + "\n";
    for (size_t off = 0; off < l.size();) {
      ssize_t n = write(to_, l.data() + off, l.size() - off);
      if (n <= 0) std::exit(3);
      off += static_cast<size_t>(n);
    }
    return line();
  }

 private:
  std::string line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[4096];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) std::exit(4);
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

std::string jsonRequest(const char *name, const TRValue &args) {
  TRValue req = TRValue::object();
  req.set("name", TRValue(name));
  req.set("args", args);
  std::string out;
  TRJsonWrite(req, kTRJsonCompact, out);
  return out;
}

std::string minfoRequest(const std::string &path) {
  TRValue a = TRValue::object();
  a.set("fpath", TRValue(path));
  return jsonRequest("minfo", a);
}

std::string scaleRequest(const std::string &src, const std::string &dst, int ftype, int mtype, int size) {
  TRValue a = TRValue::object();
  a.set("spath", TRValue(src));
  a.set("tpath", TRValue(dst));
  a.set("ftype", TRValue(ftype));
  a.set("mtype", TRValue(mtype));
  a.set("index", TRValue(mtype == 1 ? -1 : 0));
  a.set("width", TRValue(size));
  a.set("height", TRValue(size));
  a.set("bcolor", TRValue(0xFFFFFF));
  a.set("orn", TRValue(1));
  return jsonRequest("scale", a);
}

// A photo-like picture: smooth colour with fine noise (so it compresses
// like a photograph, not like a flat test card).
VImage photo(int w, int h) {
  VImage xy = VImage::xyz(w, h);
  VImage r = (xy[0] * (255.0 / w));
  VImage g = (xy[1] * (255.0 / h));
  VImage b = ((xy[0] + xy[1]) * (127.0 / (w + h))) + 64;
  VImage noise = VImage::gaussnoise(w, h, VImage::option()->set("sigma", 18.0));
  return (r.bandjoin(g).bandjoin(b) + noise)
      .cast(VIPS_FORMAT_UCHAR)
      .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

// A PDF file of `objects` (object n is objects[n - 1], the catalog first).
std::string assemblePdf(const std::vector<std::string> &objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char l[32];
    std::snprintf(l, sizeof l, "%010zu 00000 n \n", off);
    out += l;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// A text page of a typical document, in a standard font.
std::string pdfDocument(int pages) {
  std::vector<std::string> objects = {"", ""};
  std::string kids;
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  int font = 3;
  for (int p = 0; p < pages; ++p) {
    std::string content = "0.2 0.3 0.6 rg 50 700 512 60 re f BT /F1 11 Tf 0 g 56 660 Td 14 TL\n";
    for (int line = 0; line < 42; ++line)
      content += "(Line " + std::to_string(line) + " of a page with ordinary running text, set in a standard font.) '\n";
    content += "ET 0.8 0.1 0.1 RG 4 w 60 60 m 550 120 l S\n";
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    int stream = static_cast<int>(objects.size());
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(stream) +
                      " 0 R /Resources << /Font << /F1 " + std::to_string(font) + " 0 R >> >> >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
  return assemblePdf(objects);
}

void write(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

const char *kConvert = "/usr/bin/convert";

// `size` zero bytes, deflated at the highest level (about a thousandth of
// their size): raw when `raw`, else with the zlib wrapper.
std::string deflatedZeros(size_t size) {
  z_stream z = {};
  deflateInit(&z, 9);
  std::string out;
  std::vector<unsigned char> zeros(1 << 20, 0), buf(1 << 16);
  for (size_t left = size;;) {
    size_t n = std::min(left, zeros.size());
    z.next_in = zeros.data();
    z.avail_in = static_cast<uInt>(n);
    left -= n;
    int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      out.append(reinterpret_cast<char *>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END || left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

void be32(std::string &s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}
void le16(std::string &s, uint32_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>((v >> 8) & 0xFF);
}
void le32(std::string &s, uint32_t v) {
  le16(s, v & 0xFFFF);
  le16(s, v >> 16);
}

void pngChunk(std::string &png, const char *type, const std::string &data) {
  be32(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  be32(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()))));
}

// The hostile files: small, each claiming far more pixels than it holds.
// A GIF of 35 bytes claiming 12096 x 20802 pixels.
std::string claimingGif() {
  std::string g = "GIF89a";
  le16(g, 12096), le16(g, 20802);
  g += std::string("\x80\0\0\0\0\0\xff\xff\xff,\0\0\0\0", 14);
  le16(g, 12096), le16(g, 20802);
  g += std::string("\0\2\2\x44\x01\0;", 7);
  return g;
}

// A true PNG of 12000 x 12000 RGB pixels, all black: 432 MB of pixels in
// about 420 KB.
std::string claimingPng() {
  const uint32_t side = 12000;
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, side), be32(ihdr, side);
  ihdr += std::string("\x08\x02\0\0\0", 5);
  pngChunk(png, "IHDR", ihdr);
  // Every row: filter byte 0, then zeros.
  pngChunk(png, "IDAT", deflatedZeros(size_t{side} * (side * 3 + 1)));
  pngChunk(png, "IEND", "");
  return png;
}

// An ordinary small PNG (64 x 48, grey).
std::string smallPng() {
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  be32(ihdr, 64), be32(ihdr, 48);
  ihdr += std::string("\x08\x00\0\0\0", 5);
  pngChunk(png, "IHDR", ihdr);
  std::string rows;
  for (int y = 0; y < 48; ++y) {
    rows += '\0';
    for (int x = 0; x < 64; ++x) rows += static_cast<char>(x * 4);
  }
  uLongf size = compressBound(rows.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(rows.data()), rows.size());
  packed.resize(size);
  pngChunk(png, "IDAT", packed);
  pngChunk(png, "IEND", "");
  return png;
}

// A lossless WebP of 16383 x 16383 pixels in 28 bytes: every Huffman code
// has a single symbol, so no pixel costs a bit.
std::string claimingWebp() {
  std::string bits;  // the bit stream, least significant bit first
  uint64_t acc = 0;
  int n = 0;
  auto put = [&](uint32_t value, int count) {
    acc |= uint64_t{value} << n;
    n += count;
    while (n >= 8) {
      bits += static_cast<char>(acc & 0xFF);
      acc >>= 8;
      n -= 8;
    }
  };
  put(16382, 14), put(16382, 14), put(0, 1), put(0, 3);  // size, no alpha, version 0
  put(0, 1);                                             // no transform
  put(0, 1);                                             // no colour cache
  put(0, 1);                                             // no meta codes
  for (int code = 0; code < 5; ++code) put(1, 1), put(0, 1), put(0, 1), put(0, 1);  // one symbol: 0
  if (n > 0) put(0, 8 - n);
  std::string chunk = "\x2f" + bits;
  if (chunk.size() % 2) chunk += '\0';
  std::string webp = "RIFF";
  le32(webp, static_cast<uint32_t>(4 + 8 + chunk.size()));
  webp += "WEBPVP8L";
  le32(webp, static_cast<uint32_t>(1 + bits.size()));
  return webp + chunk;
}

// A grey TIFF of 20000 x 20000 pixels in one deflated strip (400 MB of
// pixels in about 400 KB).
std::string claimingTiff() {
  const uint32_t side = 20000;
  std::string data = deflatedZeros(size_t{side} * side);
  std::string t = "II*";
  t += '\0';
  le32(t, 8);
  const uint32_t tags[][3] = {{256, 4, side}, {257, 4, side}, {258, 3, 8},   {259, 3, 8},  {262, 3, 1},
                              {273, 4, 0},    {277, 3, 1},    {278, 4, side}, {279, 4, 0}};
  const size_t entries = std::size(tags);
  uint32_t dataOffset = static_cast<uint32_t>(8 + 2 + entries * 12 + 4);
  le16(t, entries);
  for (const auto &tag : tags) {
    le16(t, tag[0]), le16(t, tag[1]), le32(t, 1);
    uint32_t value = tag[0] == 273 ? dataOffset : tag[0] == 279 ? static_cast<uint32_t>(data.size()) : tag[2];
    if (tag[1] == 3) le16(t, value), le16(t, 0);
    else le32(t, value);
  }
  le32(t, 0);
  return t + data;
}

// A PDF page that draws a grey image of 12000 x 12000 pixels, deflated
// to about 140 KB, over the whole page `draws` times.
std::string claimingPdf(int draws) {
  const int side = 12000;
  std::string image = deflatedZeros(size_t{side} * side);
  std::string content;
  for (int i = 0; i < draws; ++i) content += "q 612 0 0 792 0 0 cm /Im Do Q\n";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /XObject << /Im 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream",
      "<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " + std::to_string(side) +
          " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode /Length " + std::to_string(image.size()) +
          " >>\nstream\n" + image + "\nendstream",
  };
  return assemblePdf(objects);
}

}  // namespace

// Writes every input into `dir`.
int makeInputs(const char *dirName) {
  if (VIPS_INIT("media_bench")) return 1;
  fs::path dir = dirName;
  auto file = [&](const std::string &n) { return (dir / n).string(); };
  VImage big = photo(6000, 4000).copy();
  big.set("orientation", 6);
  big.jpegsave(file("24mp.jpg").c_str(), VImage::option()->set("Q", 90));
  VImage mid = photo(4000, 3000);
  mid.pngsave(file("12mp.png").c_str(), VImage::option()->set("compression", 3));
  mid.tiffsave(file("12mp.tif").c_str());
  mid.webpsave(file("12mp.webp").c_str(), VImage::option()->set("Q", 85));
  try {
    mid.heifsave(file("12mp.heic").c_str(), VImage::option()->set("Q", 70));
  } catch (const vips::VError &) {
    fs::remove(file("12mp.heic"));
  }
  // A HEIC as phones write it, with a thumbnail of its own.
  if (!runProcess({"heif-enc", "-q", "70", "-t", "320", file("12mp.png"), "-o", file("12mp-thumb.heic")}).ok)
    fs::remove(file("12mp-thumb.heic"));
  // 400 megapixels: a JPEG decoded at an eighth, a PNG streamed.
  VImage huge = photo(20000, 20000);
  huge.jpegsave(file("400mp.jpg").c_str(), VImage::option()->set("Q", 80));
  huge.pngsave(file("400mp.png").c_str(), VImage::option()->set("compression", 6));
  write(file("doc.pdf"), pdfDocument(3));
  // 5000 x 5000 pictures: 75 MB of pixels in each file.
  VImage large = photo(5000, 5000);
  for (const char *format : {"bmp", "psd", "tga", "pcx"})
    large.magicksave(file(std::string("large.") + format).c_str(), VImage::option()->set("format", format));
  fs::path mixed = dir / "mixed";
  fs::create_directory(mixed);
  VImage jpg = photo(2400, 1600);
  VImage png = photo(1200, 900);
  std::string doc = pdfDocument(1);
  for (int i = 0; i < 200; ++i) {
    std::string p = (mixed / ("f" + std::to_string(i))).string();
    switch (i % 5) {
      case 0: jpg.jpegsave((p += ".jpg").c_str()); break;
      case 1: png.pngsave((p += ".png").c_str()); break;
      case 2: write(p += ".pdf", doc); break;
      case 3: write(p += ".txt", "plain text file " + std::to_string(i) + "\n"); break;
      default: fs::create_directory(p += ".album"); break;
    }
  }
  return 0;
}

// The peak resident memory of the last fenced copy that an agent logging
// to `log` reported after the first `from` bytes, in MB; 0 when there was
// none.
double lastFencedPeakMB(const std::string &log, std::uintmax_t from) {
  std::ifstream in(log);
  in.seekg(static_cast<std::streamoff>(from));
  std::string line;
  double peak = 0;
  while (std::getline(in, line)) {
    size_t at = line.find("Fenced copy used ");
    long ms = 0, kb = 0;
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "Fenced copy used %ld ms of processor time, peak %ld KB", &ms, &kb) == 2)
      peak = kb / 1024.0;
  }
  return peak;
}

// Small files that claim huge sizes, each through a fresh agent.
void hostileFiles(const fs::path &dir) {
  auto file = [&](const std::string &n) { return (dir / n).string(); };
  write(file("small.png"), smallPng());
  write(file("idle.pdf"), pdfDocument(1));
  std::printf("\n== small files claiming huge sizes (budget: 400 MB over idle, 1000 ms a request) ==\n");
  {
    const struct {
      const char *name;
      std::string bytes;
      int mtype;
    } hostile[] = {{"claims.gif", claimingGif(), 1},   {"claims.png", claimingPng(), 1},
                   {"claims.webp", claimingWebp(), 1}, {"claims.tif", claimingTiff(), 1},
                   {"claims.pdf", claimingPdf(1), 8},
                   {"heavy.pdf", claimingPdf(40), 8}};
    std::printf("%-12s %9s %-6s %9s %9s  %-26s %s\n", "file", "bytes", "req", "ms", "MB over", "reply", "");
    bool allWithin = true;
    for (const auto &h : hostile) {
      std::string path = file(h.name);
      write(path, h.bytes);
      for (const char *req : {"minfo", "scale"}) {
        // A fresh agent each time, its idle size taken after one small
        // request of the same kind (the libraries started).
        std::string log = file("agent.log");
        Agent agent(log.c_str());
        agent.request(minfoRequest(file("small.png")));
        if (std::strcmp(req, "scale") == 0) {
          agent.request(scaleRequest(file("idle.pdf"), file("idle.jpg"), 1, 8, 256));
          agent.request(scaleRequest(file("small.png"), file("idle.jpg"), 1, 1, 256));
        }
        double idle = agent.peak();
        std::uintmax_t logged = fs::file_size(log);
        auto start = Clock::now();
        std::string reply = agent.request(std::strcmp(req, "minfo") == 0
                                              ? minfoRequest(path)
                                              : scaleRequest(path, file("h.jpg"), 1, h.mtype, 256));
        double took = ms(Clock::now() - start);
        // A PDF page is drawn in a copy of the agent while the agent
        // takes in its rows: both peaks count (the pages they share twice).
        double over = agent.peak() + lastFencedPeakMB(log, logged) - idle;
        bool within = over <= 400 && took <= 1000;
        allWithin = allWithin && within;
        std::printf("%-12s %9zu %-6s %9.1f %9.1f  %-26.26s %s\n", h.name, h.bytes.size(), req, took, over,
                    reply.c_str(), within ? "within budget" : "OVER BUDGET");
      }
    }
    std::printf("%s\n", allWithin ? "every hostile request within its budget" : "SOME REQUESTS OVER BUDGET");
  }

}

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "--scale") == 0) {
    reps = std::max(1, std::atoi(argv[4]));
    return scaleMode(argv[2], argv[3]);
  }
  if (argc == 3 && std::strcmp(argv[1], "--make") == 0) return makeInputs(argv[2]);
  // Only the hostile files: media_bench --hostile
  bool hostileOnly = argc == 2 && std::strcmp(argv[1], "--hostile") == 0;
  if (argc > 1 && !hostileOnly) reps = std::max(1, std::atoi(argv[1]));
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // This process stays small (no image library): the figures of the
  // processes it starts are theirs alone.
  std::string pattern = (fs::temp_directory_path() / "trovia-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  fs::path dir = pattern;
  auto file = [&](const std::string &n) { return (dir / n).string(); };
  if (hostileOnly) {
    hostileFiles(dir);
    fs::remove_all(dir);
    return 0;
  }
  std::printf("Making inputs in %s ...\n", dir.c_str());
  if (!runProcess({"/proc/self/exe", "--make", dir.string()}).ok) return 1;
  bool heic = fs::exists(file("12mp.heic"));

  std::printf("\n== img_scale to 256 px: in process vs whole processes (median of %d) ==\n", reps);
  std::printf("%-10s %9s %9s %9s %8s %8s %9s %9s\n", "input", "ours ms", "vipsth ms", "convert", "ours/vt",
              "ours/im", "ours MB", "vipsth MB");
  std::vector<std::string> inputs = {"24mp.jpg", "12mp.png", "12mp.tif", "12mp.webp"};
  if (heic) inputs.push_back("12mp.heic");
  if (fs::exists(file("12mp-thumb.heic"))) inputs.push_back("12mp-thumb.heic");
  inputs.push_back("400mp.jpg");
  inputs.push_back("400mp.png");
  for (const std::string &in : inputs) {
    Run ours = inProcessScale(file(in), file("ours.jpg"));
    Run vt = bestOf({"vipsthumbnail", file(in), "-s", "256", "-o", file("vt.jpg") + "[Q=65]"});
    Run im = bestOf({kConvert, file(in), "-thumbnail", "256x256", "-quality", "65", file("im.jpg")});
    std::printf("%-10s %9.1f %9.1f %9.1f %8.2f %8.2f %9.1f %9.1f%s\n", in.c_str(), ours.ms, vt.ms, im.ms,
                ours.ms / vt.ms, ours.ms / im.ms, ours.peakMB, vt.peakMB, ours.ok ? "" : "  (FAILED)");
    // A HEIC with its own thumbnail: within twice vipsthumbnail's time.
    if (in == "12mp-thumb.heic")
      std::printf("%-10s %s\n", "", ours.ms <= 2 * vt.ms ? "within target (2 x vipsthumbnail)" : "OVER TARGET (2 x vipsthumbnail)");
  }

  std::printf("\n== through the running agent (the wire protocol) ==\n");
  {
    Agent agent;
    agent.request(minfoRequest(file("24mp.jpg")));  // starts the image library
    const std::pair<const char *, std::string> probes[] = {
        {"minfo JPEG", file("24mp.jpg")}, {"minfo PDF", file("doc.pdf")}, {"minfo missing", file("none.jpg")}};
    for (const auto &[label, path] : probes) {
      std::vector<double> times;
      std::string req = minfoRequest(path);
      for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        agent.request(req);
        times.push_back(ms(Clock::now() - start));
      }
      std::printf("%-16s median %.3f ms per request\n", label, median(times));
    }
    std::printf("(first request, starting the image library, not counted)\n");

    std::vector<double> pdf;
    for (int i = 0; i < reps; ++i) {
      auto start = Clock::now();
      agent.request(scaleRequest(file("doc.pdf"), file("page.jpg"), 1, 8, 256));
      pdf.push_back(ms(Clock::now() - start));
    }
    Run pp = bestOf({"pdftoppm", "-jpeg", "-scale-to", "256", "-f", "1", "-l", "1", file("doc.pdf"), file("pp")});
    std::printf("PDF page 256 px: agent %.1f ms, pdftoppm %.1f ms, ratio %.2f\n", median(pdf), pp.ms,
                median(pdf) / pp.ms);

    std::vector<double> jpg;
    for (int i = 0; i < reps; ++i) {
      auto start = Clock::now();
      agent.request(scaleRequest(file("24mp.jpg"), file("s.jpg"), 1, 1, 256));
      jpg.push_back(ms(Clock::now() - start));
    }
    Run vt = bestOf({"vipsthumbnail", file("24mp.jpg"), "-s", "256", "-o", file("vt.jpg") + "[Q=65]"});
    Run im = bestOf({kConvert, file("24mp.jpg"), "-thumbnail", "256x256", "-quality", "65", file("im.jpg")});
    std::printf("scale 24 MP JPEG: agent %.1f ms, vipsthumbnail %.1f ms (ratio %.2f), convert %.1f ms (ratio %.2f)\n",
                median(jpg), vt.ms, median(jpg) / vt.ms, im.ms, median(jpg) / im.ms);
  }

  std::printf("\n== throughput: minfo + scale at 256 px over 200 mixed files ==\n");
  {
    std::vector<std::string> paths;
    for (const auto &e : fs::directory_iterator(dir / "mixed")) paths.push_back(e.path().string());
    std::sort(paths.begin(), paths.end());
    Agent agent;
    auto start = Clock::now();
    for (const std::string &p : paths) {
      TRValue reply;
      std::string error;
      TRJsonParse(agent.request(minfoRequest(p)), reply, error);
      const TRValue *res = reply.find("res");
      int ftype = res ? TRMapGetInt(*res, "ftype", 0) : 0;
      int mtype = res ? TRMapGetInt(*res, "mtype", 0) : 0;
      agent.request(scaleRequest(p, file("t.jpg"), ftype, mtype, 256));
    }
    double total = ms(Clock::now() - start);
    std::printf("%.1f files per second (%.0f ms for %zu)\n", 1000.0 * paths.size() / total, total, paths.size());
  }
  std::printf("agent peak memory over the run: %.1f MB\n", lastAgentPeakMB);

  std::printf("\n== minfo of large BMP, PSD, TGA and PCX files (header only; target < 5 ms, < 20 MB extra) ==\n");
  {
    Agent agent;
    agent.request(minfoRequest(file("24mp.jpg")));  // starts the image library
    for (const char *format : {"bmp", "psd", "tga", "pcx"}) {
      std::string path = file(std::string("large.") + format);
      double before = agent.peak();
      std::vector<double> times;
      std::string reply;
      for (int i = 0; i < 50; ++i) {
        auto start = Clock::now();
        reply = agent.request(minfoRequest(path));
        times.push_back(ms(Clock::now() - start));
      }
      double extra = agent.peak() - before;
      bool ok = reply.find("\"width\":5000") != std::string::npos;
      std::printf("%-4s %5.1f MB file: median %.3f ms, extra memory %.1f MB  %s%s\n", format,
                  fs::file_size(path) / 1048576.0, median(times), extra,
                  median(times) < 5.0 && extra < 20.0 ? "within target" : "OVER TARGET", ok ? "" : "  (FAILED)");
    }
  }

  std::printf("\n== peak memory of 8000 x 8000 thumbnails (target: base + 1.5 x 256 MB bitmap) ==\n");
  {
    const double bitmapMB = 8000.0 * 8000.0 * 4 / 1048576.0;
    const struct {
      const char *label;
      std::string path;
      int ftype, mtype;
    } cases[] = {{"folder icon", dir.string(), 2, 0}, {"PDF page", file("doc.pdf"), 1, 8}};
    for (const auto &c : cases) {
      double base = 0;
      {
        Agent agent;
        agent.request(scaleRequest(c.path, file("m.jpg"), c.ftype, c.mtype, 256));
        base = agent.peak();
      }
      std::string log = file("agent.log");
      Agent agent(log.c_str());
      auto start = Clock::now();
      std::string reply = agent.request(scaleRequest(c.path, file("m.jpg"), c.ftype, c.mtype, 8000));
      double took = ms(Clock::now() - start);
      double peak = agent.peak() + lastFencedPeakMB(log, 0);
      double limit = base + 1.5 * bitmapMB;
      std::printf("%-12s peak %.1f MB, base %.1f MB, limit %.1f MB (%.2f bitmaps over base), %.0f ms  %s%s\n",
                  c.label, peak, base, limit, (peak - base) / bitmapMB, took,
                  peak <= limit ? "within target" : "OVER TARGET",
                  reply.rfind("{\"res\":", 0) == 0 ? "" : "  (FAILED)");
    }
  }

  hostileFiles(dir);
  fs::remove_all(dir);
  return 0;
}
