// The old text property-list form: { key = value; }, ( a, b ), "quoted" and
// unquoted strings, <hex data>, // and /* */ comments. A file of bare
// key = value; pairs (a strings file) reads as one dictionary. The form has
// no numbers, booleans or dates: every leaf is a string, and data is null.
#include <glib.h>

#include "plist/plist_cmd.h"

namespace {

// Since '/' is allowed, a//b is one token; "//" starts a comment only where skip() runs, between
// tokens.
bool isUnquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// g_unichar_to_utf8 returns the byte count and writes no terminating zero, hence the explicit
// length.
void appendUtf8(std::string &out, gunichar c) {
  char buf[8];
  out.append(buf, static_cast<size_t>(g_unichar_to_utf8(c, buf)));
}

// A recursive-descent parser with a single cursor, p_, that its methods move forward over s_. Each
// method returns false once fail() has set error_, and callers pass that straight up without
// moving on, so the reported line is the one where parsing stopped. Both the text and the error
// string are borrowed and must outlive the object.
class TextPlist {
 public:
  TextPlist(std::string_view text, std::string &error) : s_(text), error_(error) {}

  bool run(TRValue &out) {
    if (!skip()) return false;
    if (p_ == s_.size()) return fail("no value in the property list");
    // A strings file: key = value; pairs with no braces around them.
    if (s_[p_] != '{' && s_[p_] != '(' && s_[p_] != '<') {
      // Looks ahead one string: if '=' follows, this is a strings file, otherwise a lone string.
      // Either way p_ goes back to the start, and the text is parsed again from there.
      size_t start = p_;
      std::string key;
      if (!string(key) || !skip()) return false;
      if (p_ < s_.size() && s_[p_] == '=') {
        p_ = start;
        return pairs(0, false, out);
      }
      p_ = start;
    }
    if (!value(0, out) || !skip()) return false;
    if (p_ != s_.size()) return fail("unexpected text after the top-level value");
    return true;
  }

 private:
  bool fail(const std::string &why) {
    // Lines are counted only on failure, so the parsing itself does no line bookkeeping.
    size_t line = 1;
    for (size_t i = 0; i < p_ && i < s_.size(); ++i) line += s_[i] == '\n';
    error_ = "line " + std::to_string(line) + ": " + why;
    return false;
  }

  // Skips white space and comments.
  bool skip() {
    while (p_ < s_.size()) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        ++p_;
      } else if (s_.substr(p_, 2) == "//") {
        size_t nl = s_.find('\n', p_);
        p_ = nl == std::string_view::npos ? s_.size() : nl + 1;
      } else if (s_.substr(p_, 2) == "/*") {
        size_t end = s_.find("*/", p_ + 2);
        if (end == std::string_view::npos) return fail("unterminated comment");
        p_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  bool expect(char c, const char *what) {
    if (!skip()) return false;
    if (p_ >= s_.size() || s_[p_] != c) return fail(std::string("expected ") + what);
    ++p_;
    return true;
  }

  bool value(int depth, TRValue &out) {
    if (!skip()) return false;
    if (p_ >= s_.size()) return fail("unexpected end of the property list");
    const char c = s_[p_];
    if (c == '{' || c == '(') {
      // depth is the number of containers already open. The check comes before descending, so it
      // bounds the recursion through pairs() and array(): 256 nested containers pass, the 257th
      // fails.
      if (depth >= kTRPlistMaxDepth) return fail("nested deeper than " + std::to_string(kTRPlistMaxDepth) + " levels");
      ++p_;
      return c == '{' ? pairs(depth + 1, true, out) : array(depth + 1, out);
    }
    if (c == '<') return data(out);
    std::string text;
    if (!string(text)) return false;
    out = TRValue(std::move(text));
    return true;
  }

  // key = value; pairs, up to '}' (braced) or the end of the text.
  bool pairs(int depth, bool braced, TRValue &out) {
    out = TRValue::object();
    for (;;) {
      if (!skip()) return false;
      if (braced && p_ < s_.size() && s_[p_] == '}') {
        ++p_;
        return true;
      }
      // Only the braceless form may end here. With an open brace, the end of the text falls
      // through to string(), which reports it.
      if (!braced && p_ == s_.size()) return true;
      std::string key;
      if (!string(key) || !expect('=', "'=' after a key")) return false;
      TRValue v;
      if (!value(depth, v)) return false;
      out.set(key, std::move(v));
      if (!skip()) return false;
      if (p_ < s_.size() && s_[p_] == ';') {
        // The last ';' may be missing before '}', as in {a = 1}. Without braces, every pair needs
        // its ';', the final one too.
        ++p_;
      } else if (!(braced && p_ < s_.size() && s_[p_] == '}')) {
        return fail("expected ';' after a dictionary value");
      }
    }
  }

  bool array(int depth, TRValue &out) {
    out = TRValue::array();
    if (!skip()) return false;
    // The empty array is handled apart because the loop demands a value first; (a,) is accepted,
    // (,) is not.
    if (p_ < s_.size() && s_[p_] == ')') {
      ++p_;
      return true;
    }
    for (;;) {
      TRValue v;
      if (!value(depth, v)) return false;
      out.append(std::move(v));
      if (!skip()) return false;
      if (p_ < s_.size() && s_[p_] == ',') {
        ++p_;
        if (!skip()) return false;
        if (p_ < s_.size() && s_[p_] == ')') {  // a trailing comma
          ++p_;
          return true;
        }
        continue;
      }
      if (p_ < s_.size() && s_[p_] == ')') {
        ++p_;
        return true;
      }
      return fail("expected ',' or ')' in an array");
    }
  }

  // <hex digits>, checked, read as null.
  bool data(TRValue &out) {
    ++p_;
    // Only digits are counted, so white space may fall anywhere: <0f 1a> has four and passes,
    // <0f1> has three and fails.
    size_t digits = 0;
    for (; p_ < s_.size() && s_[p_] != '>'; ++p_) {
      char c = s_[p_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (hexValue(c) < 0) return fail("invalid character in data");
      ++digits;
    }
    if (p_ >= s_.size()) return fail("unterminated data");
    ++p_;
    if (digits % 2) return fail("data with an odd number of hex digits");
    out = TRValue();
    return true;
  }

  // Reads keys and leaf values alike. The quoted form appends to out, so callers must pass an
  // empty string. Quotes allow an empty result; an unquoted string needs at least one character.
  bool string(std::string &out) {
    if (!skip()) return false;
    if (p_ >= s_.size()) return fail("unexpected end of the property list");
    const char q = s_[p_];
    if (q != '"' && q != '\'') {
      size_t start = p_;
      while (p_ < s_.size() && isUnquoted(s_[p_])) ++p_;
      if (p_ == start) return fail("unexpected character '" + TRPlistPrintable(s_.substr(p_, 1)) + "'");
      out.assign(s_.substr(start, p_ - start));
      return true;
    }
    ++p_;
    gunichar pendingHigh = 0;  // a \U high surrogate waiting for its pair
    // A high surrogate with no partner becomes U+FFFD. This must run before anything else is
    // appended, or the replacement would land in the wrong place.
    auto flushHigh = [&] {
      if (pendingHigh) appendUtf8(out, 0xFFFD);
      pendingHigh = 0;
    };
    while (p_ < s_.size() && s_[p_] != q) {
      char c = s_[p_++];
      if (c != '\\') {
        flushHigh();
        // Copying byte by byte is enough: in valid UTF-8, no byte of a multi-byte character equals
        // a quote or a backslash.
        out += c;
        continue;
      }
      // A backslash at the very end leaves the loop and is reported below as an unterminated
      // string.
      if (p_ >= s_.size()) break;
      char e = s_[p_++];
      if (e == 'U' || e == 'u') {
        gunichar u = 0;
        int n = 0;
        // One to four hex digits are taken, so \U41 followed by a non-hex character is "A".
        for (; n < 4 && p_ < s_.size() && hexValue(s_[p_]) >= 0; ++n) u = u * 16 + static_cast<gunichar>(hexValue(s_[p_++]));
        if (n == 0) return fail("\\U without hex digits");
        if (u >= 0xDC00 && u <= 0xDFFF && pendingHigh) {
          // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = U+1F600.
          appendUtf8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (u - 0xDC00));
          pendingHigh = 0;
          continue;
        }
        flushHigh();
        if (u >= 0xD800 && u <= 0xDBFF)
          pendingHigh = u;
        else
          appendUtf8(out, u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
        continue;
      }
      flushHigh();
      if (e >= '0' && e <= '7') {
        // Up to three octal digits name a code point, not a raw byte: \351 is U+00E9 and is
        // written as two bytes, which keeps the output valid UTF-8.
        gunichar o = static_cast<gunichar>(e - '0');
        for (int n = 1; n < 3 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7'; ++n)
          o = o * 8 + static_cast<gunichar>(s_[p_++] - '0');
        appendUtf8(out, o);
        continue;
      }
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        default: out += e; break;  // \" \' \\ and any other character as itself
      }
    }
    flushHigh();
    if (p_ >= s_.size()) return fail("unterminated string");
    ++p_;
    return true;
  }

  std::string_view s_;
  std::string &error_;
  size_t p_ = 0;
};

}  // namespace

bool TRPlistParseText(std::string_view bytes, TRValue &out, std::string &error) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  // The parser copies bytes through unchecked, so the whole text is validated first. With an
  // explicit length, g_utf8_validate also refuses zero bytes.
  if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
    error = "not an XML, binary or text property list (not valid UTF-8 text)";
    return false;
  }
  return TextPlist(bytes, error).run(out);
}
