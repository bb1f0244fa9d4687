/*
 * Parses JSON text into a TRValue tree and writes such a tree back as JSON. Parsing is a recursive
 * descent with one cursor over the bytes: parseValue looks at the first byte and hands over to the
 * method for that kind of value, and containers call it again for their contents. The first
 * failure stores its message and unwinds through the false results, so no later step overwrites
 * it. Writing walks the tree the same way and appends to the caller's string. Both directions
 * check UTF-8, but the parser rejects a bad sequence while the writer replaces it.
 */
#include "core/tr_json.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kUnexpectedToken =
    "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'.";
constexpr const char *kTrailing =
    "A valid JSON object was parsed but there were additional non-white-space characters remaining.";
constexpr const char *kEndOfBuffer = "Reached the end of the buffer.";
constexpr const char *kTooDeep = "Unable to parse JSON: arrays and objects nest deeper than 512 levels.";
constexpr const char *kPhraseString = "a \"STRING\"";

bool isWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Tells "Unexpected value." from other errors after an element, as in `[1 2]`. A quote is left out
// because afterElement gives strings their own message.
bool startsValue(unsigned char c) {
  return c == '{' || c == '[' || c == '-' || isDigit(c) || c == 't' || c == 'f' || c == 'n';
}

// On entry to a parse method the cursor `p_` is on the first byte of its construct (parseValue
// also skips white space before it), and on success it is just past the last. The input needs no
// terminating NUL, so `p_` has to be compared with `end_` before it is read. The text and the
// error string are held by pointer and reference and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, std::string &error)
      : p_(reinterpret_cast<const unsigned char *>(text.data())), end_(p_ + text.size()), error_(error) {}

  bool parseDocument(TRValue &out) {
    // Depth 0 means outside every container; the outermost array or object has depth 1.
    if (!parseValue(out, 0)) return false;
    skipWhite();
    if (p_ != end_) return fail(kTrailing);
    return true;
  }

 private:
  // Returns false so that callers can write `return fail(...)`.
  bool fail(const char *text) {
    error_ = text;
    return false;
  }

  bool failf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
    // vsnprintf cuts a longer message to 511 characters, which matters for messages quoting a long
    // number.
    char buf[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    error_ = buf;
    return false;
  }

  void skipWhite() {
    while (p_ != end_ && isWhite(*p_)) ++p_;
  }

  // The text of the token at the cursor, for "Expected ..., not '...'"
  // messages; empty when the cursor is not on a recognisable ASCII token.
  std::string_view tokenText() const {
    // Read without an end test: callers reach this only after checking that `p_` is not at `end_`.
    const unsigned char *q = p_;
    if (isAlpha(*q) || isDigit(*q) || *q == '-') {
      while (q != end_ && (isAlpha(*q) || isDigit(*q) || *q == '-' || *q == '+' || *q == '.')) ++q;
    } else if (std::strchr("{}[],:\"", *q) && *q) {
      // The extra `*q` test above is needed because strchr also matches the terminating NUL of its
      // list, which would make a NUL byte count as a token.
      ++q;
    }
    return {reinterpret_cast<const char *>(p_), static_cast<size_t>(q - p_)};
  }

  bool failExpected(const char *one, const char *two = nullptr) {
    std::string_view tok = tokenText();
    if (tok.empty()) return fail(kUnexpectedToken);
    // The token is a slice of the input without a terminator, so the precision in `%*.*s` is what
    // stops the printing. At most 64 characters are quoted.
    int len = static_cast<int>(tok.size() > 64 ? 64 : tok.size());
    if (two) return failf("Expected %s or %s, not '%*.*s'", one, two, len, len, tok.data());
    return failf("Expected %s, not '%*.*s'", one, len, len, tok.data());
  }

  bool parseValue(TRValue &out, int depth) {
    skipWhite();
    if (p_ == end_) return fail(kEndOfBuffer);
    switch (*p_) {
      case '{': return parseObject(out, depth + 1);
      case '[': return parseArray(out, depth + 1);
      case '"': {
        std::string s;
        if (!parseString(s)) return false;
        out = TRValue(std::move(s));
        return true;
      }
      case 't': return parseLiteral("true", TRValue(true), out);
      case 'f': return parseLiteral("false", TRValue(false), out);
      case 'n': return parseLiteral("null", TRValue(), out);
      case ',': return fail("Unexpected ','.");
      case '}': return fail("Unexpected '}'.");
      case ']': return fail("Unexpected ']'.");
      case ':': return failExpected("a value");
      default:
        if (*p_ == '-' || isDigit(*p_)) return parseNumber(out);
        return fail(kUnexpectedToken);
    }
  }

  bool parseLiteral(std::string_view word, TRValue value, TRValue &out) {
    size_t left = static_cast<size_t>(end_ - p_);
    if (left < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return fail(kUnexpectedToken);
    // The word has to end here: `trueish` fails at once, while in `true]` the bracket is left for
    // the caller.
    const unsigned char *after = p_ + word.size();
    if (after != end_ && (isAlpha(*after) || isDigit(*after))) return fail(kUnexpectedToken);
    p_ = after;
    out = std::move(value);
    return true;
  }

  enum class Step { Fail, Next, Done };

  // Steps past the opening bracket; Done when the container is empty.
  Step openContainer(int depth, unsigned char close) {
    // Every nested container costs several stack frames, so this limit also bounds the recursion.
    // It is tested before the contents are looked at, so an empty container that is too deep fails
    // as well.
    if (depth > kTRJsonMaxDepth) return fail(kTooDeep), Step::Fail;
    ++p_;
    skipWhite();
    if (p_ == end_) return fail(kEndOfBuffer), Step::Fail;
    if (*p_ == close) {
      ++p_;
      return Step::Done;
    }
    return Step::Next;
  }

  // After an element or member: a comma (Next) or the closing bracket (Done).
  Step afterElement(unsigned char close, const char *closePhrase) {
    skipWhite();
    if (p_ == end_) return fail(kEndOfBuffer), Step::Fail;
    if (*p_ == ',') {
      ++p_;
      return Step::Next;
    }
    if (*p_ == close) {
      ++p_;
      return Step::Done;
    }
    // Two elements without a comma between them. The different messages only help the reader; each
    // case ends the parse.
    if (*p_ == '"') return fail("Unexpected string."), Step::Fail;
    if (startsValue(*p_)) return fail("Unexpected value."), Step::Fail;
    return failExpected("a comma", closePhrase), Step::Fail;
  }

  bool parseObject(TRValue &out, int depth) {
    out = TRValue::object();
    // Members go straight into `out`, so after a failure it holds whatever was parsed up to then.
    TRValue::Object &members = out.members();
    Step step = openContainer(depth, '}');
    // Done means an empty container and gives true; Fail gives false with the message already set.
    if (step != Step::Next) return step == Step::Done;
    bool first = true;
    for (;;) {
      skipWhite();
      if (p_ == end_) return fail(kEndOfBuffer);
      if (*p_ != '"') {
        if (*p_ == ',') return fail("Unexpected ','.");
        if (*p_ == ']') return fail("Unexpected ']'.");
        if (*p_ == '}') return fail("Unexpected '}'.");  // after a trailing comma
        // A closing brace is offered as an alternative only before the first member, since after a
        // comma another member has to follow.
        return first ? failExpected(kPhraseString, "a '}'") : failExpected(kPhraseString);
      }
      std::string key;
      if (!parseString(key)) return false;
      skipWhite();
      if (p_ == end_) return fail(kEndOfBuffer);
      if (*p_ != ':') return fail("Expected ':'.");
      ++p_;
      TRValue value;
      if (!parseValue(value, depth)) return false;
      // With a repeated key the last value wins: `{"a":1,"a":2}` gives 2 for a.
      members.insert_or_assign(std::move(key), std::move(value));
      first = false;
      step = afterElement('}', "a '}'");
      if (step != Step::Next) return step == Step::Done;
    }
  }

  bool parseArray(TRValue &out, int depth) {
    out = TRValue::array();
    TRValue::Array &items = out.items();
    Step step = openContainer(depth, ']');
    if (step != Step::Next) return step == Step::Done;
    bool first = true;
    for (;;) {
      skipWhite();
      if (p_ == end_) return fail(kEndOfBuffer);
      if (*p_ == ']') return fail("Unexpected ']'.");  // after a trailing comma
      // A colon is caught here rather than in parseValue so that the message can also offer the
      // closing bracket while the array is still empty.
      if (*p_ == ':') return first ? failExpected("a value", "a ']'") : failExpected("a value");
      TRValue value;
      if (!parseValue(value, depth)) return false;
      items.push_back(std::move(value));
      first = false;
      step = afterElement(']', "a ']'");
      if (step != Step::Next) return step == Step::Done;
    }
  }

  static int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads the four hex digits after "\u"; the cursor is on the first digit.
  bool parseHex4(unsigned &code) {
    code = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("Illegal \\u Unicode escape sequence.");
      int h = hexValue(*p_);
      if (h < 0) {
        unsigned char c = *p_;
        // Only printable ASCII is quoted in the message; a control byte or part of a UTF-8
        // sequence gets the general text.
        if (c < 0x20 || c >= 0x7f) return fail("Illegal \\u Unicode escape sequence.");
        return failf("Unexpected character found in \\u Unicode escape sequence.  Found '%c', expected [0-9a-fA-F].",
                     c);
      }
      code = code * 16 + static_cast<unsigned>(h);
      ++p_;
    }
    return true;
  }

  // Packs the code point into one to four bytes, six bits to each byte after the lead: 0x1F600
  // becomes F0 9F 98 80. Surrogates have to be combined or refused before this is called.
  static void appendUtf8(std::string &s, unsigned cp) {
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (cp >> 18));
      s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool parseEscape(std::string &s) {
    ++p_;  // '\'
    if (p_ == end_) return fail("Invalid string.");
    // The cursor is now past the escape letter, which for `u` puts it on the first hex digit as
    // parseHex4 expects.
    unsigned char c = *p_++;
    switch (c) {
      case '"': s += '"'; return true;
      case '\\': s += '\\'; return true;
      case '/': s += '/'; return true;
      case 'b': s += '\b'; return true;
      case 'f': s += '\f'; return true;
      case 'n': s += '\n'; return true;
      case 'r': s += '\r'; return true;
      case 't': s += '\t'; return true;
      case 'u': break;
      default: return fail("Invalid escape sequence found in \"\" string.");
    }
    unsigned cp;
    if (!parseHex4(cp)) return false;
    // A low surrogate is valid only as the second half of a pair, so one met here has no partner.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("Illegal \\u Unicode escape sequence.");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The length test comes first so that both bytes are inside the input when they are read.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return fail("Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence.");
      p_ += 2;
      unsigned low;
      if (!parseHex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("Illegal \\u Unicode escape sequence.");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(s, cp);
    return true;
  }

  // Checks one UTF-8 sequence at the cursor (lead byte >= 0x80) and copies it.
  bool parseUtf8(std::string &s) {
    // Works on a copy of the cursor, which moves only once the whole sequence has been accepted.
    const unsigned char *q = p_;
    unsigned char c = *q;
    int extra;
    unsigned min;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) {
      // `min` is the smallest code point that needs this length. Lead bytes C0 and C1 could only
      // start overlong forms, and F5 and above would exceed U+10FFFF, so they match no branch.
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return fail("Illegal UTF8 sequence found in \"\" string.");
    }
    for (int i = 1; i <= extra; ++i) {
      // Tested for each byte before it is read, so a sequence cut off by the end of the input gets
      // its own message.
      if (q + i == end_) return fail("End of buffer reached while parsing UTF8 in \"\" string.");
      unsigned char cc = q[i];
      if ((cc & 0xC0) != 0x80) return fail("Illegal UTF8 sequence found in \"\" string.");
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses what the lead byte alone cannot rule out: E0 80 80 is an overlong zero, ED A0 80 is
    // the surrogate D800, and F4 90 80 80 is 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return fail("Illegal UTF8 sequence found in \"\" string.");
    s.append(reinterpret_cast<const char *>(q), static_cast<size_t>(extra + 1));
    p_ = q + extra + 1;
    return true;
  }

  // Decodes the string at the cursor and appends it to `s`, copying runs of plain ASCII in one go.
  // Each round then ends the string, fails, or takes one escape or one UTF-8 sequence, so the loop
  // keeps advancing.
  bool parseString(std::string &s) {
    ++p_;  // opening quote
    for (;;) {
      const unsigned char *run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      s.append(reinterpret_cast<const char *>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return fail("Invalid string.");
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!parseEscape(s)) return false;
      } else if (c < 0x20) {
        return failf("Invalid character < 0x20 found in string: 0x%2.2x.", c);
      } else if (!parseUtf8(s)) {
        return false;
      }
    }
  }

  // Checks the JSON grammar by hand first, because strtod alone would also take forms such as
  // `0x10` or `1.`. Without a fraction or exponent the number is kept as an exact 64-bit integer,
  // otherwise as a double.
  bool parseNumber(TRValue &out) {
    const unsigned char *start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ == end_ || !isDigit(*p_)) return fail("Invalid number.");
    if (*p_ == '0') {
      ++p_;
      // A leading zero has to stand alone: `0` and `0.5` pass, `01` does not.
      if (p_ != end_ && isDigit(*p_)) return fail("Invalid number.");
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    bool isFloat = false;
    if (p_ != end_ && *p_ == '.') {
      isFloat = true;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("Invalid number.");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      isFloat = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("Invalid number.");
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    size_t len = static_cast<size_t>(p_ - start);
    if (len > 1023) len = 1023;  // longer numbers cannot be represented anyway
    // strtod and the %s messages need a terminated string, which the input does not provide.
    char text[1024];
    std::memcpy(text, start, len);
    text[len] = '\0';

    if (!isFloat) {
      const unsigned char *d = start + (negative ? 1 : 0);
      uint64_t magnitude = 0;
      bool overflow = false;
      for (; d != p_; ++d) {
        unsigned digit = *d - '0';
        // Asks whether `magnitude * 10 + digit` would exceed UINT64_MAX without computing it. At
        // 1844674407370955161 a last digit 5 passes, since (UINT64_MAX - 5) / 10 is that same
        // number; with 6 the quotient is one less and the number overflows.
        if (magnitude > (UINT64_MAX - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (!negative) {
        if (overflow)
          return failf("The value '%s' exceeded the maximum value that could be represented: %llu.", text,
                       static_cast<unsigned long long>(UINT64_MAX));
        out = TRValue(static_cast<unsigned long long>(magnitude));
        return true;
      }
      // The negative range reaches one further than the positive one, so a magnitude of exactly
      // 2^63 is allowed.
      if (overflow || magnitude > uint64_t{1} << 63)
        return failf("The value '%s' exceeded the minimum value that could be represented: %lld.", text,
                     static_cast<long long>(INT64_MIN));
      // 2^63 has no positive int64_t to negate, so INT64_MIN is given directly. `-0` becomes the
      // integer 0.
      out = TRValue(static_cast<long long>(magnitude == uint64_t{1} << 63 ? INT64_MIN
                                                                          : -static_cast<int64_t>(magnitude)));
      return true;
    }

    // strtod sets errno on a range error but does not clear it on success, so an old value has to
    // go first.
    errno = 0;
    char *stop = nullptr;
    double d = std::strtod(text, &stop);
    if (stop != text + len) return fail("The conversion function did not consume all of the number tokens characters.");
    // ERANGE can also accompany a tiny result that is not zero, such as 1e-310; that value is
    // kept.
    if (errno == ERANGE) {
      if (std::isinf(d)) return failf("The value '%s' could not be represented as a 'double' due to %s.", text, "overflow");
      if (d == 0.0) return failf("The value '%s' could not be represented as a 'double' due to %s.", text, "underflow");
    }
    out = TRValue(d);
    return true;
  }

  const unsigned char *p_;
  const unsigned char *end_;
  std::string &error_;
};

// Writes a string with the JSON escapes; invalid UTF-8 bytes become U+FFFD
// so that the reply stays valid JSON whatever a command put into it.
void writeString(std::string_view s, std::string &out) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  const auto *end = p + s.size();
  while (p != end) {
    // Plain ASCII is copied in runs; only quotes, backslashes, control characters and bytes from
    // 0x80 up need a closer look.
    const unsigned char *run = p;
    while (p != end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
    out.append(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      ++p;
      continue;
    }
    // Validate one UTF-8 sequence.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : -1;
    // `end - p > extra` makes sure that the continuation bytes read below lie inside the string.
    bool ok = extra > 0 && c <= 0xF4 && end - p > extra;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes.
    unsigned cp = ok ? (c & (0x3F >> extra)) : 0;
    for (int i = 1; ok && i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i] & 0x3F);
    }
    static const unsigned minimum[] = {0, 0x80, 0x800, 0x10000};
    // `ok` is tested first, which also keeps an `extra` of -1 from being used as an index.
    if (ok && (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char *>(p), static_cast<size_t>(extra + 1));
      p += extra + 1;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips just the one bad byte, so good text after it survives: E2 82 41 gives two
      // replacement characters and then A.
      ++p;
    }
  }
  out += '"';
}

void indent(std::string &out, int level) { out.append(static_cast<size_t>(level) * 2, ' '); }

// Appends `v` to `out`, calling itself for nested values. `level` is the depth of the line on
// which `v` starts and affects only the pretty form. False means that `out` is left with an
// unfinished piece of JSON.
bool writeValue(const TRValue &v, bool pretty, int level, std::string &out) {
  char buf[40];
  switch (v.type()) {
    case TRValue::Type::Null: out += "null"; return true;
    case TRValue::Type::Bool: out += v.boolValue() ? "true" : "false"; return true;
    case TRValue::Type::Int: {
      int n = snprintf(buf, sizeof buf, "%" PRId64, v.intValue());
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    case TRValue::Type::UInt: {
      int n = snprintf(buf, sizeof buf, "%" PRIu64, v.uintValue());
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    case TRValue::Type::Double: {
      double d = v.doubleValue();
      // JSON has no notation for infinity or NaN, so one such number anywhere makes the whole
      // write fail.
      if (!std::isfinite(d)) return false;
      // Seventeen significant digits bring the same double back when read again, at the price of
      // forms like 0.10000000000000001 for 0.1. A whole value such as 1.0 is written as `1` and
      // would be parsed as an integer.
      int n = snprintf(buf, sizeof buf, "%.17g", d);
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
    case TRValue::Type::String: writeString(v.string(), out); return true;
    case TRValue::Type::Array: {
      const auto &items = v.items();
      out += '[';
      bool first = true;
      for (const TRValue &item : items) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          indent(out, level + 1);
        }
        if (!writeValue(item, pretty, level + 1, out)) return false;
      }
      // An empty array stays `[]` on one line in the pretty form too; the same holds for `{}`.
      if (pretty && !items.empty()) {
        out += '\n';
        indent(out, level);
      }
      out += ']';
      return true;
    }
    case TRValue::Type::Object: {
      // std::map keeps keys in ascending byte order, as the pretty form asks.
      const auto &members = v.members();
      out += '{';
      bool first = true;
      for (const auto &[key, value] : members) {
        if (!first) out += ',';
        first = false;
        if (pretty) {
          out += '\n';
          indent(out, level + 1);
        }
        writeString(key, out);
        out += pretty ? " : " : ":";
        if (!writeValue(value, pretty, level + 1, out)) return false;
      }
      if (pretty && !members.empty()) {
        out += '\n';
        indent(out, level);
      }
      out += '}';
      return true;
    }
  }
  return false;
}

}  // namespace

// `error` is written only on failure. `out` may be changed even then, so use it only after true.
bool TRJsonParse(std::string_view text, TRValue &out, std::string &error) {
  Parser parser(text, error);
  return parser.parseDocument(out);
}

// Appends to `out` without clearing it.
bool TRJsonWrite(const TRValue &value, int options, std::string &out) {
  return writeValue(value, (options & kTRJsonPretty) != 0, 0, out);
}
