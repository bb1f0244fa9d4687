// The XML property-list reader, on libxml2's streaming reader: values are
// built as the elements go by, with an explicit stack of open containers,
// so a large file costs no document tree and deep nesting no recursion.
#include <glib.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "plist/plist_cmd.h"

namespace {

struct ReaderDeleter {
  void operator()(xmlTextReader *r) const { xmlFreeTextReader(r); }
};

// The first fault libxml2 reports, with its line. Its message may quote the
// document's raw bytes, cut anywhere (even inside a character), so the whole
// message is made printable; the line breaks libxml2 puts between its text
// and the quoted bytes become spaces.
struct ParseFault {
  std::string text;
  static void onError(void *self, xmlErrorPtr e) {
    auto *fault = static_cast<ParseFault *>(self);
    if (!fault->text.empty() || !e || e->level < XML_ERR_ERROR) return;
    std::string msg;
    for (const char *c = e->message ? e->message : "unknown error"; *c; ++c) {
      if (*c == '\n') {
        while (!msg.empty() && msg.back() == ' ') msg.pop_back();
        msg += ' ';
      } else {
        msg += *c;
      }
    }
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    fault->text = "line " + std::to_string(e->line) + ": " + TRPlistPrintable(msg);
  }
};

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string_view trimmed(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Text of the document quoted in an error: at most 40 characters.
std::string quote(std::string_view text) {
  text = trimmed(text);
  if (g_utf8_strlen(text.data(), static_cast<gssize>(text.size())) <= 40) return std::string(text);
  const char *end = g_utf8_offset_to_pointer(text.data(), 40);
  return std::string(text.data(), static_cast<size_t>(end - text.data())) + "...";
}

std::optional<TRValue> parseInteger(std::string_view text) {
  std::string_view t = trimmed(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : t) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (value > (UINT64_MAX - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  if (!negative) return value <= INT64_MAX ? TRValue(static_cast<long long>(value)) : TRValue(value);
  if (value > uint64_t{INT64_MAX} + 1) return std::nullopt;
  return TRValue(static_cast<long long>(-static_cast<int64_t>(value - 1) - 1));
}

std::optional<TRValue> parseReal(std::string_view text) {
  std::string t(trimmed(text));
  if (t.empty()) return std::nullopt;
  char *end = nullptr;
  double d = g_ascii_strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  // JSON has no infinities or NaN; like data, such a value becomes null.
  if (!std::isfinite(d)) return TRValue();
  return TRValue(d);
}

class XmlPlistReader {
 public:
  XmlPlistReader(xmlTextReader *reader, std::string &error) : r_(reader), error_(error) {}

  bool run(TRValue &out) {
    int status;
    while ((status = xmlTextReaderRead(r_)) == 1) {
      if (!step()) return false;
    }
    if (status < 0) return failXml();
    if (!haveRoot_) return fail("no value in the property list");
    out = std::move(root_);
    return true;
  }

  // A libxml2 fault, when one was reported, explains a failure best.
  ParseFault fault;

 private:
  struct Frame {
    TRValue container;
    std::string key;
    bool haveKey = false;
  };

  bool fail(const std::string &why) {
    error_ = "line " + std::to_string(xmlTextReaderGetParserLineNumber(r_)) + ": " + why;
    return false;
  }

  // The parser stopped: its own report says why.
  bool failXml() {
    if (fault.text.empty()) return fail("not well-formed XML");
    error_ = fault.text;
    return false;
  }

  std::string name() const {
    const xmlChar *n = xmlTextReaderConstName(r_);
    return n ? reinterpret_cast<const char *>(n) : "";
  }

  bool step() {
    int type = xmlTextReaderNodeType(r_);
    switch (type) {
      case XML_READER_TYPE_ELEMENT: return element();
      case XML_READER_TYPE_END_ELEMENT: return endElement();
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_CDATA: {
        const xmlChar *v = xmlTextReaderConstValue(r_);
        if (v && !isBlank(reinterpret_cast<const char *>(v))) return fail("unexpected text outside a value");
        return true;
      }
      case XML_READER_TYPE_ENTITY_REFERENCE: return fail("entity references are not allowed");
      default: return true;  // white space, comments, processing instructions, DOCTYPE
    }
  }

  bool element() {
    std::string n = name();
    const bool empty = xmlTextReaderIsEmptyElement(r_);
    if (n == "plist" && !inPlist_ && stack_.empty() && !haveRoot_) {
      inPlist_ = !empty;
      return true;
    }
    if (n == "dict" || n == "array") {
      if (static_cast<int>(stack_.size()) >= kTRPlistMaxDepth)
        return fail("nested deeper than " + std::to_string(kTRPlistMaxDepth) + " levels");
      TRValue container = n == "dict" ? TRValue::object() : TRValue::array();
      if (empty) return emit(std::move(container));
      if (!checkPlace()) return false;
      stack_.push_back(Frame{std::move(container), {}, false});
      return true;
    }
    if (n == "key") {
      if (stack_.empty() || !stack_.back().container.isObject()) return fail("<key> outside a dictionary");
      if (stack_.back().haveKey) return fail("two keys in a row in a dictionary");
      std::string text;
      if (!empty && !readText(n, text)) return false;
      stack_.back().key = std::move(text);
      stack_.back().haveKey = true;
      return true;
    }
    if (n == "true" || n == "false") {
      std::string text;
      if (!empty && !readText(n, text)) return false;
      if (!isBlank(text)) return fail("<" + n + "> must be empty");
      return emit(n == "true");
    }
    if (n == "string" || n == "integer" || n == "real" || n == "date" || n == "data") {
      std::string text;
      if (!empty && !readText(n, text)) return false;
      if (n == "string") return emit(std::move(text));
      if (n == "data") return emit(TRValue());  // JSON cannot carry bytes
      if (n == "integer") {
        auto v = parseInteger(text);
        return v ? emit(std::move(*v)) : fail("invalid <integer> '" + quote(text) + "'");
      }
      if (n == "real") {
        auto v = parseReal(text);
        return v ? emit(std::move(*v)) : fail("invalid <real> '" + quote(text) + "'");
      }
      auto seconds = TRPlistParseDate(trimmed(text));
      auto iso = seconds ? TRPlistDateString(*seconds) : std::nullopt;
      return iso ? emit(std::move(*iso)) : fail("invalid <date> '" + quote(text) + "'");
    }
    return fail("unknown element <" + n + ">");
  }

  bool endElement() {
    std::string n = name();
    if (n == "plist") {
      inPlist_ = false;
      return true;
    }
    if (stack_.empty()) return fail("unexpected </" + n + ">");
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    if (frame.haveKey) return fail("key '" + quote(frame.key) + "' has no value");
    return emit(std::move(frame.container));
  }

  // A value may go where the stack says: at the top (once), after a key in
  // a dictionary, or anywhere in an array.
  bool checkPlace() {
    if (stack_.empty()) return haveRoot_ ? fail("more than one top-level value") : true;
    if (stack_.back().container.isObject() && !stack_.back().haveKey) return fail("dictionary value without a key");
    return true;
  }

  bool emit(TRValue value) {
    if (!checkPlace()) return false;
    if (stack_.empty()) {
      root_ = std::move(value);
      haveRoot_ = true;
      return true;
    }
    Frame &top = stack_.back();
    if (top.container.isObject()) {
      top.container.set(top.key, std::move(value));
      top.key.clear();
      top.haveKey = false;
    } else {
      top.container.append(std::move(value));
    }
    return true;
  }

  // The text of a leaf element, up to its end tag; elements inside it are
  // faults.
  bool readText(const std::string &element, std::string &text) {
    int status;
    while ((status = xmlTextReaderRead(r_)) == 1) {
      switch (xmlTextReaderNodeType(r_)) {
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
        case XML_READER_TYPE_WHITESPACE:
        case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
          if (const xmlChar *v = xmlTextReaderConstValue(r_)) text += reinterpret_cast<const char *>(v);
          break;
        case XML_READER_TYPE_END_ELEMENT: return true;
        case XML_READER_TYPE_ELEMENT: return fail("element <" + name() + "> inside <" + element + ">");
        case XML_READER_TYPE_ENTITY_REFERENCE: return fail("entity references are not allowed");
        default: break;
      }
    }
    return failXml();
  }

  xmlTextReader *r_;
  std::string &error_;
  std::vector<Frame> stack_;
  TRValue root_;
  bool haveRoot_ = false;
  bool inPlist_ = false;
};

// True when the document (UTF-8 or ASCII) declares no internal DTD subset,
// which is the only place entities could be declared (no external DTD is
// ever loaded). Without entity declarations there is nothing to expand, so
// libxml2's size limits may be lifted: a large data or string value (an
// embedded picture, say) then reads like any other, while a document with
// an internal subset keeps every limit and safeguard.
bool hasNoInternalSubset(std::string_view b) {
  // Only ASCII-compatible text can be scanned byte-wise; UTF-16 and UTF-32
  // (zero bytes near the start, or a byte-order mark) keep the limits.
  if (b.substr(0, 4).find('\0') != std::string_view::npos || b.starts_with("\xFE\xFF") || b.starts_with("\xFF\xFE"))
    return false;
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  size_t p = 0;
  for (;;) {
    p = b.find_first_not_of(" \t\r\n", p);
    if (p == std::string_view::npos) return true;
    std::string_view rest = b.substr(p);
    if (rest.starts_with("<?") || rest.starts_with("<!--")) {
      const std::string_view close = rest.starts_with("<?") ? "?>" : "-->";
      size_t end = b.find(close, p + 2);
      if (end == std::string_view::npos) return true;  // not well-formed: the parser says so
      p = end + close.size();
      continue;
    }
    if (!rest.starts_with("<!DOCTYPE")) return rest.starts_with("<");  // the root element
    // Up to the declaration's '>', outside quoted literals; a '[' opens an
    // internal subset.
    char quote = 0;
    size_t i = p + 9;
    for (; i < b.size(); ++i) {
      char c = b[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        return false;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= b.size()) return false;  // unterminated: keep the limits
    p = i + 1;
  }
}

}  // namespace

bool TRPlistParseXML(std::string_view bytes, TRValue &out, std::string &error) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    error = "property list is too large";
    return false;
  }
  // No network, no external DTD, no entity substitution.
  int options = XML_PARSE_NONET;
  if (hasNoInternalSubset(bytes)) options |= XML_PARSE_HUGE;
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr, options));
  if (!reader) {
    error = "cannot start the XML reader";
    return false;
  }
  XmlPlistReader plist(reader.get(), error);
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &ParseFault::onError, &plist.fault);
  return plist.run(out);
}
