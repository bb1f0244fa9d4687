/*
 * Turns a request line into a reply line by parsing the JSON, picking a handler by "name" and
 * passing it "args". Each handler goes through openAsked, which ties the request to one open
 * descriptor, and then through fenced, whose copy reads that descriptor and sends its reply line
 * back over another. The two handlers that make pictures share intoNewFile, which creates the
 * output before the copy starts and decides afterwards whether it stays. Failures come back as
 * "err" replies built by errorReply, so a caller gets a line either way.
 */
#include "probe_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <optional>

#include "core/cpu_fence.h"
#include "core/reg_file.h"
#include "core/tr_json.h"
#include "probe_frame.h"

namespace {

// The longest reply a copy may send back.
constexpr size_t kMaxReply = 1 << 20;

std::string errorReply(const std::string &text) {
  TRValue v = TRValue::object();
  v.set("err", text);
  std::string out;
  TRJsonWrite(v, kTRJsonCompact, out);
  return out;
}

// "res" is the only member, so the compact text begins with {"res", the prefix intoNewFile takes
// as the sign of success. Changing this shape means changing that test too.
std::string resultReply(TRValue res) {
  TRValue v = TRValue::object();
  v.set("res", std::move(res));
  std::string out;
  if (!TRJsonWrite(v, kTRJsonCompact, out)) return errorReply("The facts cannot be written");
  return out;
}

// Two digits make one byte: "2F" gives 2 * 16 + 15 = 47, a '/'. An odd length or a stray character
// fails, and `out` may then hold the bytes decoded so far. Empty input succeeds with an empty
// result, which openAsked refuses later.
bool fromHex(const std::string &hex, std::string &out) {
  if (hex.size() % 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

// Null stands for both an absent member and one of another type. The pointer leads into `args`, so
// it is good only while that lives.
const TRValue *number(const TRValue &args, const char *key) {
  const TRValue *v = args.find(key);
  return v && v->isNumber() ? v : nullptr;
}

// Opens the file the request names, a regular file reached without a link
// as its last component, and checks that it is the version the server saw.
std::optional<TRRegularFile> openAsked(const TRValue &args, std::string &err) {
  std::string path;
  const TRValue *p = args.find("path");
  const TRValue *hex = args.find("pathHex");
  // A string "path" wins over "pathHex"; the hexadecimal form is decoded into `path` inside the
  // condition itself.
  if (p && p->isString()) path = p->string();
  else if (!(hex && hex->isString() && fromHex(hex->string(), path))) {
    err = "Missing argument: path";
    return std::nullopt;
  }
  const TRValue *dev = number(args, "dev"), *ino = number(args, "ino"), *size = number(args, "size"),
                *mtime = number(args, "mtime");
  if (!dev || !ino || !size || !mtime) {
    err = "Missing argument: dev, ino, size and mtime";
    return std::nullopt;
  }
  // A trailing slash leaves no file name, so it is refused. So is a NUL byte, which "pathHex" can
  // carry as 00: c_str() would end there and a different path would be opened.
  size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == path.size() - 1 || path.find('\0') != std::string::npos) {
    err = "The path must be absolute and name a file";
    return std::nullopt;
  }
  // "/v/a.mp4" splits into "/v" and "a.mp4"; for "/a" the slash is at 0 and the folder must be "/"
  // rather than an empty string.
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  // The descriptor serves only as the starting point for openAt. Links within the folder part are
  // followed.
  int dirfd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    err = errno == ENOENT ? "No such file" : "The folder cannot be opened";
    return std::nullopt;
  }
  int why = 0;
  auto file = TRRegularFile::openAt(dirfd, path.substr(slash + 1), &why);
  close(dirfd);
  if (!file) {
    err = why == ENOENT ? "No such file" : why == EINVAL ? "Not a regular file" : "The file cannot be opened";
    return std::nullopt;
  }
  const struct stat &st = file->status();
  // Milliseconds with a fraction: 5 s and 250000000 ns give 5250.
  double ms = static_cast<double>(st.st_mtim.tv_sec) * 1000 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
  // The status values are converted to double as well, so a number above 2^53 is rounded on this
  // side just as it is in the request. The time is allowed a thousandth of a millisecond, as its
  // fraction may not survive the arithmetic exactly.
  if (dev->numberAsDouble() != static_cast<double>(st.st_dev) ||
      ino->numberAsDouble() != static_cast<double>(st.st_ino) ||
      size->numberAsDouble() != static_cast<double>(st.st_size) || std::fabs(mtime->numberAsDouble() - ms) > 0.001) {
    err = "The file changed";
    return std::nullopt;
  }
  return file;
}

// Runs `work` (which gives the reply line) in a fenced copy and returns
// what it sent back, or the error of a copy that failed.
std::string fenced(const std::function<std::string()> &work, const ProbeLimits &limits) {
  std::string reply;
  // Runs in the copy, so what it does to standard error stays there; `consume` fills `reply` in
  // this process.
  auto produce = [&](int out) {
    // Libraries under FFmpeg (libjxl, say) print their complaints about a
    // broken file themselves: not into the server's log.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
    std::string line = work();
    return TRWriteAll(out, line.data(), line.size());
  };
  auto consume = [&](int in) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      // Tested before appending, so `reply` cannot grow past the limit however much the copy
      // sends.
      if (reply.size() + static_cast<size_t>(n) > kMaxReply) return false;
      reply.append(buf, static_cast<size_t>(n));
    }
  };
  TRFenceResult r = TRRunFenced(produce, consume, {std::chrono::milliseconds(limits.cpuMillis), limits.extraBytes});
  if (r == TRFenceResult::OverTime) return errorReply("Reading the file took too long");
  // A copy that ends well but sends nothing counts as failed, since the caller needs a line to
  // pass on.
  if (r != TRFenceResult::Done || reply.empty()) return errorReply("The file cannot be read");
  return reply;
}

std::string probe(const TRValue &args, const ProbeLimits &limits) {
  std::string err;
  auto file = openAsked(args, err);
  if (!file) return errorReply(err);
  // `file` owns the descriptor and has to stay in scope until fenced returns.
  int fd = file->fd();
  return fenced(
      [&] {
        std::string why;
        TRValue facts = ProbeFacts(fd, limits.budget, why);
        return facts.isNull() ? errorReply(why) : resultReply(std::move(facts));
      },
      limits);
}

// Runs `work` (which writes into the descriptor it is given and gives
// the reply line) in a fenced copy, on a new file of our own at the
// request's "out" (never one that exists, never through a link), which is
// removed again unless the work succeeded and the file is on disk.
// `what` names the picture in the errors ("cover", "thumbnail").
std::string intoNewFile(const TRValue &args, const ProbeLimits &limits, long long cpuMillis, const std::string &what,
                        const std::function<std::string(int file, int out)> &work) {
  const TRValue *outPath = args.find("out");
  if (!outPath || !outPath->isString() || outPath->string().empty() || outPath->string()[0] != '/' ||
      outPath->string().find('\0') != std::string::npos) {
    return errorReply("Missing argument: out");
  }
  std::string err;
  auto file = openAsked(args, err);
  if (!file) return errorReply(err);
  const std::string &name = outPath->string();
  // O_EXCL guarantees that the file is new, which is what entitles the unlink below to remove it.
  // The returns above this line leave nothing to clean up.
  int out = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return errorReply("The " + what + " file cannot be made");
  int fd = file->fd();
  ProbeLimits fence = limits;
  fence.cpuMillis = cpuMillis;
  std::string reply = fenced([&] { return work(fd, out); }, fence);
  // fsync is reached only for a "res" reply and must come before the close. It works here although
  // the copy did the writing, because both descriptors refer to the same open file.
  bool written = reply.rfind("{\"res\"", 0) == 0 && fsync(out) == 0;
  close(out);
  if (!written) {
    unlink(name.c_str());
    // An error from the copy is passed on as it is; only a success whose fsync failed is replaced.
    if (reply.rfind("{\"res\"", 0) == 0) return errorReply("The " + what + " file cannot be written");
  }
  return reply;
}

std::string cover(const TRValue &args, const ProbeLimits &limits) {
  return intoNewFile(args, limits, limits.cpuMillis, "cover", [&](int fd, int out) {
    std::string mime, why;
    if (!ProbeCover(fd, out, limits.budget, mime, why)) return errorReply(why);
    TRValue res = TRValue::object();
    res.set("mime", mime);
    return resultReply(std::move(res));
  });
}

std::string frame(const TRValue &args, const ProbeLimits &limits) {
  const TRValue *side = number(args, "side");
  // The range is checked on the double, before the cast, because converting a value that int
  // cannot hold is undefined. A fraction is cut off: 300.7 becomes 300.
  if (!side || side->numberAsDouble() < 1 || side->numberAsDouble() > kProbeMaxFrameSide)
    return errorReply("Missing argument: side");
  int box = static_cast<int>(side->numberAsDouble());
  return intoNewFile(args, limits, limits.frameCpuMillis, "thumbnail", [&](int fd, int out) {
    ProbeFrameFacts facts;
    std::string why;
    if (!ProbeFrame(fd, out, box, limits.budget, facts, why)) return errorReply(why);
    TRValue res = TRValue::object();
    res.set("width", facts.width);
    res.set("height", facts.height);
    // Rounded to whole milliseconds: 12.34567 becomes 12.346.
    res.set("time", std::round(facts.time * 1000) / 1000);
    // Left out when false, so a reader must take its absence as not dark.
    if (facts.dark) res.set("dark", true);
    return resultReply(std::move(res));
  });
}

}  // namespace

std::string ProbeReply(const std::string &line, const ProbeLimits &limits) {
  TRValue request;
  std::string err;
  if (!TRJsonParse(line, request, err) || !request.isObject()) return errorReply("Invalid request: " + err);
  const TRValue *name = request.find("name");
  if (!name || !name->isString()) return errorReply("Invalid request: no name");
  const TRValue *argsIn = request.find("args");
  // Absent or misshapen "args" become an empty object, so the handler itself reports which
  // argument is missing.
  TRValue args = argsIn && argsIn->isObject() ? *argsIn : TRValue::object();
  if (name->string() == "probe") return probe(args, limits);
  if (name->string() == "cover") return cover(args, limits);
  if (name->string() == "frame") return frame(args, limits);
  return errorReply(kProbeNotFound);
}

std::string ProbeRequestOf(const std::string &name, const std::string &path, const TRValue &extra) {
  struct stat st {};
  stat(path.c_str(), &st);
  TRValue args = TRValue::object();
  args.set("path", path);
  args.set("dev", static_cast<unsigned long long>(st.st_dev));
  args.set("ino", static_cast<unsigned long long>(st.st_ino));
  args.set("size", static_cast<long long>(st.st_size));
  // The same formula as in openAsked; the two must stay in step, or an unchanged file would be
  // reported as changed.
  args.set("mtime", static_cast<double>(st.st_mtim.tv_sec) * 1000 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6);
  if (extra.isObject())
    for (const auto &[k, v] : extra.members()) args.set(k, v);
  TRValue req = TRValue::object();
  req.set("name", name);
  req.set("args", args);
  std::string line;
  TRJsonWrite(req, kTRJsonCompact, line);
  return line;
}
