#include "trovia/ini.h"
#include "trovia/unique_fd.h"

#include <glib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Decodes the code point that starts at `i`, reading no byte past the end
// of `s`, and returns its length in bytes. A byte that does not start a
// whole, valid sequence (a character cut by the end of the line, say) counts
// as one character of its own that is not a blank.
gunichar codePointAt(std::string_view s, size_t i, size_t *length) {
  const char *p = s.data() + i;
  gunichar c = g_utf8_get_char_validated(p, static_cast<gssize>(s.size() - i));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    *length = 1;
    return 0xFFFD;
  }
  *length = static_cast<size_t>(g_unichar_to_utf8(c, nullptr));
  return c;
}

// Space, tab and the other Unicode space separators.
bool isBlank(gunichar c) { return c == '\t' || g_unichar_type(c) == G_UNICODE_SPACE_SEPARATOR; }

std::string_view trimBlanks(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n;
    if (!isBlank(codePointAt(s, begin, &n))) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the first byte of the last code point; only a blank that
    // ends exactly at `end` is trimmed.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n;
    if (!isBlank(codePointAt(s, start, &n)) || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Length in bytes of the line break at `i`, 0 when there is none: LF, CR,
// CR LF, NEL and the Unicode line and paragraph separators.
size_t lineBreakAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n') return 1;
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

namespace trovia::ini {

std::optional<Map> ParseFile(const std::string &path, int encoding, Error *error) {
  if (encoding != kUTF8) {
    SetError(error, "The text encoding " + std::to_string(encoding) + " is not supported.");
    return std::nullopt;
  }
  std::string text;
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  bool ok = static_cast<bool>(fd);
  char buffer[16384];
  while (ok) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0)
      text.append(buffer, static_cast<size_t>(n));
    else if (n == 0)
      break;
    else if (errno != EINTR)
      ok = false;
  }
  int readError = errno;
  fd.reset();
  if (!ok) {
    SetError(error, "The file \"" + path + "\" couldn't be read: " + std::strerror(readError));
    return std::nullopt;
  }
  Error why;
  auto map = ParseText(text, &why);
  if (!map) SetError(error, "The file \"" + path + "\" couldn't be opened: " + why.description);
  return map;
}

// Valid UTF-8, where (unlike for GLib) a NUL character is valid too.
static bool isUtf8(std::string_view text) {
  for (size_t start = 0; start <= text.size();) {
    size_t nul = text.find('\0', start);
    size_t end = nul == std::string_view::npos ? text.size() : nul;
    if (!g_utf8_validate(text.data() + start, static_cast<gssize>(end - start), nullptr)) return false;
    start = end + 1;
  }
  return true;
}

std::optional<Map> ParseText(std::string_view text, Error *error) {
  if (!isUtf8(text)) {
    SetError(error, "the text is not valid UTF-8.");
    return std::nullopt;
  }
  // A byte-order mark is not part of the text.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Map map;
  map.reserve(128);
  size_t lineStart = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = lineBreakAt(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    ParseLine(text.substr(lineStart, i - lineStart), map);
    i += n;
    lineStart = i;
  }
  if (lineStart < text.size()) ParseLine(text.substr(lineStart), map);
  return map;
}

void ParseLine(std::string_view raw, Map &target) {
  std::string_view line = trimBlanks(raw);
  size_t characters = 0;
  for (char c : line)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters < 3) return;
  if (line.front() == ';' || line.front() == '[') return;
  size_t sep = std::string_view::npos;
  for (size_t from = 0;;) {
    size_t eq = line.find('=', from);
    if (eq == std::string_view::npos) return;
    if (eq == 0 || eq == line.size() - 1) return;
    if (line[eq - 1] != '\\') {
      sep = eq;
      break;
    }
    from = eq + 1;
  }
  std::string_view key = trimBlanks(line.substr(0, sep));
  std::string_view value = trimBlanks(line.substr(sep + 1));
  if (key.empty() || value.empty()) return;
  target.insert_or_assign(std::string(key), std::string(value));
}

}  // namespace trovia::ini
