/*
 * Turns a property list on disk into a JSON-style value and holds the date and error-text helpers
 * used by the parsers. cmd_plist takes the path from its arguments, loads the file with readFile,
 * and passes the bytes to TRPlistParse, which picks a parser by the first bytes. The two date
 * functions are inverses around the 2001 epoch and share the calendar arithmetic at the top.
 * Failures travel back as a false result plus an error text, which cmd_plist turns into its reply.
 */
#include "plist/plist_cmd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/reg_file.h"
#include "core/tr_id.h"

namespace {

// 1970 to 2001 is 31 years with 8 leap days: 11323 days of 86400 seconds.
constexpr int64_t kUnixTimeOf2001 = 978307200;
// 0001-01-01T00:00:00Z and 10000-01-01T00:00:00Z as Unix times.
constexpr int64_t kFirstUnixTime = -62135596800;
constexpr int64_t kEndUnixTime = 253402300800;

// Plain division rounds toward zero, which would break times before 1970. floorDiv(-1, 86400) is
// -1, so the remainder becomes 86399, the last second of the day before.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 for a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from 1 March, so January and February belong to the year before and the leap
  // day comes last.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: 1 April has month index 1, so (153 + 2) / 5 gives the 31 days of
  // March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of a 400-year era, 146096 -
  // 100 + 4 - 1 = 145999 gives year 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Reads exactly `n` digits at `pos`.
bool digits(std::string_view s, size_t &pos, int n, unsigned &out) {
  out = 0;
  for (int i = 0; i < n; ++i, ++pos) {
    if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[pos] - '0');
  }
  return true;
}

bool literal(std::string_view s, size_t &pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The whole file, read only when it is a regular file of bounded size (a
// named pipe would block the agent for ever).
bool readFile(const std::string &path, std::string &bytes, std::string &error) {
  int err = 0;
  std::optional<TRRegularFile> file = TRRegularFile::open(path, &err);
  if (!file) {
    // EINVAL is taken to mean "not a regular file"; this second stat only chooses the wording of
    // the error.
    struct stat st;
    if (err != EINVAL)
      error = "Cannot open property list '" + path + "': " + std::strerror(err);
    else if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      error = "Cannot read property list '" + path + "': Is a directory";
    else
      error = "Cannot read property list '" + path + "': Not a regular file";
    return false;
  }
  int fd = file->fd();
  const struct stat &st = file->status();
  // Checked before the buffer is sized, so a huge file cannot cause a huge allocation.
  if (st.st_size > kTRPlistMaxFileSize) {
    error = "Property list '" + path + "' is too large (" + std::to_string(st.st_size) + " bytes, at most " +
            std::to_string(kTRPlistMaxFileSize) + ")";
    return false;
  }
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "Cannot read property list '" + path + "': " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;  // the file shrank while being read
    done += static_cast<size_t>(n);
  }
  // Cuts off the zero bytes that resize put where a shrunken file had no data.
  bytes.resize(done);
  return true;
}

// XML begins with '<' after an optional byte-order mark and white space,
// or is UTF-16 text (a byte-order mark, or '<' next to a zero byte).
bool looksLikeXml(std::string_view b) {
  // The views with a zero byte need an explicit length: as a C string, "\0<" would be empty and
  // match every input.
  if (b.starts_with("\xFE\xFF") || b.starts_with("\xFF\xFE") || b.starts_with(std::string_view("\0<", 2)) ||
      b.starts_with(std::string_view("<\0", 2)))
    return true;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  size_t first = b.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && b[first] == '<';
}

}  // namespace

std::optional<std::string> TRPlistDateString(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double unix = seconds + static_cast<double>(kUnixTimeOf2001);
  // Tested before the conversion to microseconds, which keeps the product well inside int64_t.
  if (unix < static_cast<double>(kFirstUnixTime) || unix >= static_cast<double>(kEndUnixTime)) return std::nullopt;
  const auto micros = static_cast<int64_t>(std::llround(unix * 1e6));
  int64_t secs = floorDiv(micros, 1000000);
  const int64_t frac = micros - secs * 1000000;
  if (secs >= kEndUnixTime) return std::nullopt;
  // For -0.5 the whole second is 978307199 and the fraction 500000, giving 2000-12-31T23:59:59.5Z.
  const int64_t days = floorDiv(secs, 86400);
  const int64_t rest = secs - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char text[48];
  int n = snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(year), month,
                   day, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                   static_cast<long long>(rest % 60));
  std::string out(text, static_cast<size_t>(n));
  if (frac) {
    snprintf(text, sizeof text, ".%06lld", static_cast<long long>(frac));
    // The fraction is not zero here, so stripping zeros stops at a digit and never leaves a bare
    // point.
    std::string f(text);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::optional<double> TRPlistParseDate(std::string_view s) {
  size_t pos = 0;
  unsigned year, month, day, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
      !digits(s, pos, 2, day))
    return std::nullopt;
  double fraction = 0;
  if (pos < s.size() && s[pos] == 'T') {
    ++pos;
    if (!digits(s, pos, 2, hour) || !literal(s, pos, ':') || !digits(s, pos, 2, minute) || !literal(s, pos, ':') ||
        !digits(s, pos, 2, second))
      return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      double scale = 0.1;
      size_t start = pos;
      for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, scale /= 10) fraction += (s[pos] - '0') * scale;
      if (pos == start) return std::nullopt;
    }
  }
  if (pos < s.size() && s[pos] == 'Z') ++pos;
  if (pos != s.size()) return std::nullopt;
  static constexpr unsigned kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes the table. February has 29 days there, so common years
  // need the extra test. A leap second (":60") is refused.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  int64_t unix = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<double>(unix - kUnixTimeOf2001) + fraction;
}

std::string TRPlistPrintable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else {
      char hex[8];
      // The cast keeps a byte above 0x7F at two hex digits where char is signed.
      snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    }
  }
  return out;
}

bool TRPlistParse(std::string_view bytes, TRValue &out, std::string &error) {
  if (bytes.empty()) {
    error = "Property list is empty";
    return false;
  }
  // The text parser is the fallback, so unrecognised bytes get its error message.
  if (bytes.starts_with("bplist")) return TRPlistParseBinary(bytes, out, error);
  if (looksLikeXml(bytes)) return TRPlistParseXML(bytes, out, error);
  return TRPlistParseText(bytes, out, error);
}

TRResult cmd_plist(const char *, const TRValue &args) {
  const std::string *path = TRMapGetStr(args, id_path);
  if (!path) return TRError("Inavlid plsit path");
  std::string bytes, error;
  TRValue root;
  // Passed through "%s" because the path in the text may contain percent signs.
  if (!readFile(*path, bytes, error)) return TRError("%s", error.c_str());
  if (!TRPlistParse(bytes, root, error))
    return TRError("Invalid property list '%s': %s", path->c_str(), error.c_str());
  if (!root.isObject()) return TRError("Property list root is not a dictionary");
  return root;
}
