// The plist command and its XML and binary readers. Well-formed lists are
// written by Python's plistlib (an independent writer); damaged and hostile
// binary lists are put together byte by byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>

#include "plist/plist_cmd.h"
#include "core/tr_json.h"
#include "support/agent_process.h"
#include "sys_support.h"

using namespace trovia::test;

namespace {

// Writes the Python value `expr` as a property list in `format` ("xml" or
// "binary") to `path`.
void WritePlist(const std::string &path, const std::string &expr, const std::string &format) {
  // The expression arrives in sys.argv[1] and is evaluated by Python, so a doubled backslash in a
  // C++ table row reaches Python as a single one: `b'\\x00'` is one zero byte. With
  // sort_keys=False the file keeps the order in which the keys were written, so the sorted keys in
  // the expected JSON come from the code under test and not from plistlib.
  const std::string script =
      "import plistlib, datetime, sys\n"
      "v = eval(sys.argv[1])\n"
      "fmt = plistlib.FMT_BINARY if sys.argv[2] == 'binary' else plistlib.FMT_XML\n"
      "with open(sys.argv[3], 'wb') as f: plistlib.dump(v, f, fmt=fmt, sort_keys=False)\n";
  // With `-c`, Python puts "-c" itself in sys.argv[0], so expr, format and path land in argv[1] to
  // argv[3], in the order the script reads them.
  RunResult run = RunCommand({SYSTEM_PYTHON, "-c", script, expr, format, path});
  // A fatal assertion in a helper returns from the helper only. The calling test is marked as
  // failed but runs on, with `path` possibly missing or incomplete.
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << expr << "\n" << run.output;
}

// A failed write is recorded against the running test without stopping it; the caller then
// compares whatever text was produced.
std::string Json(const TRValue &v) {
  std::string out;
  EXPECT_TRUE(TRJsonWrite(v, 0, out));
  return out;
}

// Binary mode and stream iterators keep zero bytes and line ends as they are. A file that cannot
// be opened gives an empty string, not an error, so callers that depend on the content must check
// it.
std::string ReadAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One Python expression and the JSON expected for it from either format. The two flags choose the
// formats in which the row is run: the 2**64-1 row runs as XML only and the UID row as binary
// only.
struct Conversion {
  const char *expr;
  const char *json;
  bool xml, binary;
};

// Each row goes the whole way: plistlib writes the file, the agent reads it by path, and the reply
// must match byte for byte, key order included. Expected keys are therefore listed in sorted
// order, whatever order the expression has.
TEST(Plist, ConvertsXmlAndBinaryLists) {
  const Conversion table[] = {
      // Data becomes null at any depth.
      {"{'a': b'\\x00\\x01', 'b': [b'xx', 1, 'x'], 'c': {'d': b''}}",
       "{\"a\":null,\"b\":[null,1,\"x\"],\"c\":{\"d\":null}}", true, true},
      {"{'t': True, 'f': False, 'r': 0.5, 'n': -7, 'big': 2**63-1, 'min': -2**63, 'z': 0}",
       "{\"big\":9223372036854775807,\"f\":false,\"min\":-9223372036854775808,\"n\":-7,\"r\":0.5,\"t\":true,"
       "\"z\":0}",
       true, true},
      {"{'u': 2**64-1}", "{\"u\":18446744073709551615}", true, false},
      // Dates anywhere, including those a 32-bit clock cannot hold.
      {"{'old': datetime.datetime(1900,1,1), 'new': datetime.datetime(2100,6,1,12,0,0),"
       " 'first': datetime.datetime(1,1,1), 'late': datetime.datetime(9999,12,31,23,59,59),"
       " 'leap': datetime.datetime(2024,2,29,8,30,15), 'list': [{'at': datetime.datetime(1850,5,5,5,5,5)}]}",
       "{\"first\":\"0001-01-01T00:00:00Z\",\"late\":\"9999-12-31T23:59:59Z\",\"leap\":\"2024-02-29T08:30:15Z\","
       "\"list\":[{\"at\":\"1850-05-05T05:05:05Z\"}],\"new\":\"2100-06-01T12:00:00Z\",\"old\":\"1900-01-01T00:00:00Z\"}",
       true, true},
      {"{'\\u00e9\\u20ac\\U0001F600 key': 'na\\u00efve \\u2603 \\U0001F600', 'ascii': 'plain', 'empty': '',"
       " 'quote': 'say \"hi\"\\n'}",
       "{\"ascii\":\"plain\",\"empty\":\"\",\"quote\":\"say \\\"hi\\\"\\n\",\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 "
       "key\":\"na\xC3\xAFve \xE2\x98\x83 \xF0\x9F\x98\x80\"}",
       true, true},
      {"{'a': [[[]], {}], 'b': {'c': {'d': [1.25, -2.5e-300]}}}",
       "{\"a\":[[[]],{}],\"b\":{\"c\":{\"d\":[1.25,-2.5e-300]}}}", true, true},
      // Keyed-archive references read as they look in the XML form.
      {"{'u': plistlib.UID(7), 'v': [plistlib.UID(300)]}", "{\"u\":{\"CF$UID\":7},\"v\":[{\"CF$UID\":300}]}", false,
       true},
      // JSON has no infinities or NaN: such reals become null, like data.
      {"{'x': float('inf'), 'y': float('nan'), 'z': -float('inf')}", "{\"x\":null,\"y\":null,\"z\":null}", true,
       true},
  };
  TempDir dir;
  AgentProcess agent(AgentPath());
  // Gives each written list a file name of its own. If a write fails, the agent then finds no
  // earlier case's file under that name and cannot answer with stale content.
  int n = 0;
  for (const auto &c : table) {
    for (const char *format : {"xml", "binary"}) {
      // Reads as "skip if this row is not meant for this format": the xml flag is looked at for
      // "xml", the binary flag otherwise.
      if (std::string(format) == "xml" ? !c.xml : !c.binary) continue;
      std::string path = dir.file("case" + std::to_string(n++) + ".plist");
      WritePlist(path, c.expr, format);
      EXPECT_EQ(agent.request("plist?path=" + path), std::string("{\"res\":") + c.json + "}")
          << format << " " << c.expr;
    }
  }
}

// Covers the command's error replies, from a missing path argument through file system errors to
// parse errors. One agent takes all the requests in turn, so an error that stopped it would also
// fail the rows that follow.
TEST(Plist, FailuresAnswerWithTheirCause) {
  TempDir dir;
  std::string empty = dir.write("empty.plist", "");
  std::string text = dir.write("text.plist", "hello");
  // The explicit length of 11 is needed because the data holds zero bytes; built from the bare
  // literal, the string would end after the first four bytes.
  std::string jpeg = dir.write("photo.jpg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11));
  // The 8 bytes of mark and version are followed by 40 zero bytes, 48 in all. That is longer than
  // the 40 bytes a header and a 32-byte trailer take, so the odd version is what gets reported,
  // not a short file.
  std::string oddVersion = dir.write("odd.plist", std::string("bplist\xFF\xFE", 8) + std::string(40, '\0'));
  std::string broken = dir.write("broken.plist", "<plist>\n<dict>\n<key>a</key>\n</plist>\n");
  std::string array = dir.file("array.plist");
  WritePlist(array, "[1, 2]", "binary");
  std::string scalar = dir.file("scalar.plist");
  WritePlist(scalar, "'just text'", "xml");
  std::string fifo = dir.file("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and here none does. The row
  // for it thus also shows that the agent answers without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string binary = dir.file("full.plist");
  WritePlist(binary, "{'k': 'v' * 40, 'n': list(range(20))}", "binary");
  // The first 60 bytes keep the "bplist00" header, so the file is still taken for a binary list,
  // but the offset table and trailer at its end are gone.
  std::string truncated = dir.write("truncated.plist", ReadAll(binary).substr(0, 60));

  const struct {
    std::string request;
    std::string error;  // the whole text, or its start when it ends in "..."
  } table[] = {
      {"plist", "Inavlid plsit path"},
      {"plist?path=", "Inavlid plsit path"},
      {"{\"name\":\"plist\",\"args\":{\"path\":7}}", "Inavlid plsit path"},
      {"plist?path=" + dir.file("missing"), "Cannot open property list '" + dir.file("missing") +
                                                "': No such file or directory"},
      {"plist?path=" + dir.path().string(), "Cannot read property list '" + dir.path().string() + "': Is a directory"},
      {"plist?path=" + fifo, "Cannot read property list '" + fifo + "': Not a regular file"},
      {"plist?path=" + empty, "Invalid property list '" + empty + "': Property list is empty"},
      // A bare word is a valid text property list, but not a dictionary.
      {"plist?path=" + text, "Property list root is not a dictionary"},
      {"plist?path=" + jpeg, "Invalid property list '" + jpeg +
                                 "': not an XML, binary or text property list (not valid UTF-8 text)"},
      {"plist?path=" + oddVersion, "Invalid property list '" + oddVersion +
                                       "': unsupported binary property list version '\\xFF\\xFE'"},
      {"plist?path=" + broken, "Invalid property list '" + broken + "': line 4: Opening and ending tag mismatch..."},
      {"plist?path=" + truncated, "Invalid property list '" + truncated + "': binary property list..."},
      {"plist?path=" + array, "Property list root is not a dictionary"},
      {"plist?path=" + scalar, "Property list root is not a dictionary"},
  };
  AgentProcess agent(AgentPath());
  for (const auto &c : table) {
    TRValue reply = ParseJson(agent.request(c.request));
    const TRValue *err = reply.find("err");
    ASSERT_TRUE(err && err->isString()) << c.request;
    // The three dots are only a marker in the table: they are cut off, and the rest must be the
    // start of the reply. Rows without them must match in full.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(err->string().starts_with(c.error.substr(0, c.error.size() - 3))) << err->string();
    else
      EXPECT_EQ(err->string(), c.error);
  }
  // The uncut form of the truncated file converts, so that row's error is due to the cut. The 14
  // characters compared run up to the first 'v' of the value; this also shows the agent still
  // works after all the failures.
  EXPECT_EQ(agent.request("plist?path=" + binary).substr(0, 14), "{\"res\":{\"k\":\"v");
}

// Calls the parser directly, without an agent, so a row can hold any text and the error is seen
// without the command's "Invalid property list" prefix.
TEST(Plist, XmlDetails) {
  // Some rows sit right at a limit: 18446744073709551616 is 2^64, one more than the largest
  // unsigned value, and -9223372036854775809 is one below -2^63. In the first row ` -0x10 ` gives
  // -16, so hex digits and surrounding blanks are accepted in an <integer>, while the blanks in a
  // <string> are kept.
  const struct {
    const char *xml;
    const char *result;  // JSON, or null when an error holding `error` is expected
    const char *error;
  } table[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>"
       "<key>s</key><string> a &amp; b </string><key>e</key><string/><key>i</key><integer> -0x10 </integer>"
       "<key>r</key><real>1e3</real><key>d</key><date>2024-01-01T00:00:00Z</date><key>t</key><true/>"
       "<key>c</key><string><![CDATA[<x>]]></string><!-- note --><key>b</key><data>AAE=</data></dict></plist>",
       "{\"b\":null,\"c\":\"<x>\",\"d\":\"2024-01-01T00:00:00Z\",\"e\":\"\",\"i\":-16,\"r\":1000,\"s\":\" a & b \","
       "\"t\":true}",
       nullptr},
      {"<dict><key>a</key><integer>1</integer></dict>", "{\"a\":1}", nullptr},
      {"<plist><dict><key>a</key><key>b</key></dict></plist>", nullptr, "two keys in a row"},
      {"<plist><dict><key>a</key></dict></plist>", nullptr, "key 'a' has no value"},
      {"<plist><dict><string>x</string></dict></plist>", nullptr, "dictionary value without a key"},
      {"<plist><array><key>a</key></array></plist>", nullptr, "<key> outside a dictionary"},
      {"<plist><dict/><dict/></plist>", nullptr, "more than one top-level value"},
      {"<plist><integer>12x</integer></plist>", nullptr, "invalid <integer> '12x'"},
      {"<plist><integer>18446744073709551616</integer></plist>", nullptr, "invalid <integer>"},
      {"<plist><integer>-9223372036854775809</integer></plist>", nullptr, "invalid <integer>"},
      {"<plist><real>one</real></plist>", nullptr, "invalid <real> 'one'"},
      {"<plist><date>2023-02-29T00:00:00Z</date></plist>", nullptr, "invalid <date>"},
      {"<plist><foo/></plist>", nullptr, "unknown element <foo>"},
      {"<plist><string>a<b/></string></plist>", nullptr, "element <b> inside <string>"},
      {"<plist><true>x</true></plist>", nullptr, "<true> must be empty"},
      {"<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><string>&e;</string></plist>", nullptr, "entity"},
      {"<plist></plist>", nullptr, "no value"},
      {"<plist>text</plist>", nullptr, "unexpected text"},
      {"<plist><dict>", nullptr, "line 1: "},
      {"<!DOCTYPE", nullptr, "line 1: "},
      {"<!-- x --><!DOCTYPE plist \"[\"", nullptr, "line 1: "},
      // libxml2 quotes 50 bytes of the comment, cutting the last character.
      {"<plist><!--0123456789012345678901234567890123456789012345678\xC3\xA9</plist>", nullptr,
       "line 1: Comment not terminated <!--0123456789012345678901234567890123456789012345678\\xC3"},
  };
  for (const auto &c : table) {
    // Fresh for every row, so that neither a value nor an error text left by an earlier row can
    // make a later one pass.
    TRValue v;
    std::string error;
    bool ok = TRPlistParse(c.xml, v, error);
    if (c.result) {
      ASSERT_TRUE(ok) << c.xml << ": " << error;
      EXPECT_EQ(Json(v), c.result);
    } else {
      EXPECT_FALSE(ok) << c.xml;
      // Only a part of the message is looked for, since a row gives the telling words and not the
      // text around them, such as the line number.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.xml << " gave: " << error;
    }
  }
}

// Large values read as any other; the size limits stay for documents that
// declare entities, and entity bombs are refused.
TEST(Plist, XmlSizeLimitsAndEntityBombs) {
  // 14 << 20 is 14,680,064 characters, a multiple of four and so whole base64 groups. This text
  // and the 12 << 20 characters of the string below are both above the 10,000,000 bytes that
  // libxml2 allows for one text node by default.
  const std::string big(14 << 20, 'A');  // base64 text of about 10 MB of data
  const std::string body = "<plist><dict><key>art</key><data>" + big +
                           "</data><key>name</key><string>" + std::string(12 << 20, 's') + "</string></dict></plist>";
  TRValue v;
  std::string error;
  // This DOCTYPE names an external DTD but declares no entities, so the large body must be
  // accepted. The XML declaration and the comment before it must not hide that from whatever
  // decides on the limits.
  ASSERT_TRUE(TRPlistParse("<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n" + body,
                           v, error))
      << error;
  EXPECT_TRUE(v.find("art")->isNull());
  EXPECT_EQ(v.find("name")->string().size(), 12u << 20);

  // The body is the same, and the entity `e` is declared but never used: the declaration alone is
  // enough to bring the size limits back.
  EXPECT_FALSE(TRPlistParse("<!DOCTYPE plist [<!ENTITY e \"x\">]>" + body, v, error));
  EXPECT_NE(error.find("huge"), std::string::npos) << error;

  // The DOCTYPE is left open here so that the loop can add more entities; the "]>" that closes it
  // is added where the document is parsed.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">";
  // Each entity from b to k refers ten times to the one before it. Ten levels make &k; stand for
  // 10^10 copies of the text of `a`, though the document itself stays small.
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) bomb += std::string("&") + static_cast<char>(c - 1) + ";";
    bomb += "\">";
  }
  // The bomb is used once in an attribute and once in element text. In the first form the plist
  // content is a plain empty dictionary, so refusing it depends on the attribute being checked as
  // well.
  for (const std::string &use : {std::string("<plist version=\"&k;\"><dict/></plist>"),
                                 std::string("<plist><string>&k;</string></plist>")}) {
    EXPECT_FALSE(TRPlistParse(bomb + "]>" + use, v, error)) << use;
    EXPECT_FALSE(error.empty());
  }
}

// Covers the brace-and-parenthesis text form, parsed directly like the XML rows.
TEST(Plist, OldTextForm) {
  // Unquoted numbers stay strings, so `1` gives "1". In quoted strings \U takes hex digits and a
  // bare backslash octal ones: \101 is 65, 'A'. A surrogate pair joins into one character, while a
  // lone half becomes U+FFFD. The last ';' before '}' may be left out, as in {a=b}, but `{ a = b`
  // fails because neither of the two follows. A file of bare `key = value;` lines reads as a
  // dictionary.
  const struct {
    const char *text;
    const char *result;  // JSON, or null when an error holding `error` is expected
    const char *error;
  } table[] = {
      {"// settings\n{ a = b; \"quoted key\" = \"v\\n\\\"q\\\" \\U00e9 \\101\";\n"
       "  list = (1, \"two\", (), {}); d = <0fA1 bb>; path = /usr/local-x.y:z+$_; }",
       "{\"a\":\"b\",\"d\":null,\"list\":[\"1\",\"two\",[],{}],\"path\":\"/usr/local-x.y:z+$_\","
       "\"quoted key\":\"v\\n\\\"q\\\" \xC3\xA9 A\"}",
       nullptr},
      {"\"hello\" = \"Hallo\"; /* note */ bye = \"Tsch\xC3\xBC\x73s\"; // end\n",
       "{\"bye\":\"Tsch\xC3\xBC\x73s\",\"hello\":\"Hallo\"}", nullptr},
      {"{ l = (a, b,); e = {a=b} }", "{\"e\":{\"a\":\"b\"},\"l\":[\"a\",\"b\"]}", nullptr},
      {"{ s = \"\\UD83D\\UDE00|\\UD83D|\\UDE00\"; }", "{\"s\":\"\xF0\x9F\x98\x80|\xEF\xBF\xBD|\xEF\xBF\xBD\"}",
       nullptr},
      {"{ a = b", nullptr, "line 1: expected ';' after a dictionary value"},
      {"{\n a b; }", nullptr, "line 2: expected '=' after a key"},
      {"( a b )", nullptr, "expected ',' or ')' in an array"},
      {"{ a = \"abc }", nullptr, "unterminated string"},
      {"/* x", nullptr, "unterminated comment"},
      {"{ d = <0g>; }", nullptr, "invalid character in data"},
      {"{ d = <abc>; }", nullptr, "odd number of hex digits"},
      {"{ a = b; } extra", nullptr, "unexpected text after the top-level value"},
      {"{ = b; }", nullptr, "unexpected character '='"},
      {"{ a = \xC3\xA9; }", nullptr, "unexpected character '\\xC3'"},
      {"", nullptr, "Property list is empty"},
      {"  // only a comment\n", nullptr, "no value"},
  };
  for (const auto &c : table) {
    TRValue v;
    std::string error;
    bool ok = TRPlistParse(c.text, v, error);
    if (c.result) {
      ASSERT_TRUE(ok) << c.text << ": " << error;
      EXPECT_EQ(Json(v), c.result);
    } else {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << " gave: " << error;
    }
  }
  TRValue v;
  std::string error;
  // The parentheses balance, so nothing but the depth of 300 against the limit of 256 can make
  // this fail.
  EXPECT_FALSE(TRPlistParse(std::string(300, '(') + std::string(300, ')'), v, error));
  EXPECT_NE(error.find("nested deeper than 256 levels"), std::string::npos) << error;
}

// Checks the seconds-to-text and text-to-seconds functions on the same table, so that both agree
// on the epoch and the range.
TEST(Plist, DatesAreIsoUtc) {
  // Seconds count from the start of 2001, and negative ones go back from it. 86400 * 365 lands on
  // the first day of 2002 because 2001 is not a leap year; -63113904000 is 730485 days, the 2000
  // years back to the first day of year 1.
  const struct {
    double seconds;
    const char *iso;
  } table[] = {
      {0, "2001-01-01T00:00:00Z"},
      {-0.5, "2000-12-31T23:59:59.5Z"},
      {86400 * 365.0 + 0.000001, "2002-01-01T00:00:00.000001Z"},
      {-1009843200, "1969-01-01T00:00:00Z"},
      {3092601600.0, "2099-01-01T00:00:00Z"},
      {-63113904000.0, "0001-01-01T00:00:00Z"},
  };
  // A missing result turns into "none", so it shows up as a mismatch instead of as an access to an
  // empty optional.
  for (const auto &c : table) EXPECT_EQ(TRPlistDateString(c.seconds).value_or("none"), c.iso) << c.seconds;
  // The accepted range is years 1 to 9999. -63113904000.5 is half a second before it, and
  // 252423993600 is the first second of year 10000, just past its end.
  for (double bad : {std::nan(""), static_cast<double>(INFINITY), -63113904000.5, 1e300, 252423993600.0})
    EXPECT_FALSE(TRPlistDateString(bad)) << bad;
  for (const auto &c : table) {
    auto back = TRPlistParseDate(c.iso);
    ASSERT_TRUE(back) << c.iso;
    // The tolerance leaves room for rounding when a fraction passes through decimal text.
    EXPECT_NEAR(*back, c.seconds, 1e-6);
  }
  // The two fallbacks differ on purpose: if both parses failed, -1 and -2 would still be unequal
  // and the test would fail.
  EXPECT_EQ(TRPlistParseDate("2024-01-01").value_or(-1), TRPlistParseDate("2024-01-01T00:00:00Z").value_or(-2));
  // Besides impossible days and months, these are an hour of 24, text after the Z, a time without
  // seconds, year 0, and a decimal point with no digits after it.
  for (const char *bad : {"2024-02-30T00:00:00Z", "2023-02-29", "2024-13-01", "24-01-01", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00Zjunk", "2024-01-01T00:00", "0000-01-01", "", "2024-01-01T00:00:00."})
    EXPECT_FALSE(TRPlistParseDate(bad)) << bad;
}

// A binary list made of raw objects: the header, the objects in order, an
// offset table of 4-byte offsets and the trailer.
std::string Bplist(const std::vector<std::string> &objects, uint64_t top = 0, unsigned refSize = 1) {
  // Nothing passed in is checked: `top` and `refSize` go into the trailer as given, so a test can
  // build a list that breaks the rules. References inside the objects must already be written by
  // the caller, `refSize` bytes wide.
  std::string out = "bplist00";
  std::vector<uint32_t> offsets;
  for (const auto &o : objects) {
    // Offsets count from the start of the file, header included, so the first object is at 8. In a
    // list from dictWith its 3 bytes put the second object at 11.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out += o;
  }
  uint64_t table = out.size();
  // Written with the highest byte first: offset 11 becomes 00 00 00 0B.
  for (uint32_t off : offsets)
    for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((off >> s) & 0xFF);
  // The trailer is 32 bytes: six zeros, the width of an offset, the width of a reference, then
  // three 8-byte numbers. The offset width of 4 must agree with the loop that wrote the table
  // above.
  std::string trailer(6, '\0');
  trailer += static_cast<char>(4);
  trailer += static_cast<char>(refSize);
  auto be64 = [&](uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) trailer += static_cast<char>((v >> s) & 0xFF);
  };
  // The order is fixed by the format: number of objects, index of the top object, position of the
  // offset table.
  be64(objects.size());
  be64(top);
  be64(table);
  return out + trailer;
}

// Takes ints so that values such as 0xFF can be listed without a narrowing error, and appends them
// one by one so that zero bytes are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// A reference of two bytes, high byte first, for lists built with a refSize of 2: index 300
// becomes 01 2C.
std::string Ref2(size_t i) { return Bytes({static_cast<int>(i >> 8), static_cast<int>(i & 0xFF)}); }

// Builds objects that an ordinary writer would not produce: unusual but readable values, huge
// counts, bad references, cycles and excessive nesting.
TEST(Plist, BinaryDetailsAndHostileLists) {
  // {"k": value} with the value as object 2.
  auto dictWith = [](const std::string &value) {
    // Object 0 is a dictionary with one pair, whose key is object 1 and whose value is object 2. A
    // row can therefore damage the value alone while the list around it stays well formed.
    return Bplist({Bytes({0xD1, 1, 2}), Bytes({0x51, 'k'}), value});
  };
  // `deep` is a chain of 300 one-element arrays, each referring to the next. Its 301 objects need
  // indexes up to 300, too large for one byte, hence Ref2 here and the refSize of 2 in its table
  // row.
  std::vector<std::string> deep, wide, chain;
  for (size_t i = 0; i < 300; ++i) deep.push_back(Bytes({0xA1}) + Ref2(i + 1));
  // The innermost value, object 300. It makes the last array's reference valid, leaving depth as
  // the only fault.
  deep.push_back(Bytes({0x08}));
  // 40 levels of arrays that each hold the next level twice: 2^40 values if
  // expanded.
  for (size_t i = 0; i < 40; ++i) wide.push_back(Bytes({0xA2, static_cast<int>(i + 1), static_cast<int>(i + 1)}));
  // The leaf, object 40. Every reference in `wide` exists, nothing refers back, and 40 levels are
  // well under the depth limit, so only the growth on expansion can get the list refused.
  wide.push_back(Bytes({0x09}));
  // Width decides the sign of an integer: four FF bytes read as 4294967295, but eight read as -1.
  // Several rows give a count of 2^63-1 with a single byte of content, where multiplying by the
  // size of an element or adding it to a position could leave the signed 64-bit range. Such a
  // count has to be refused as truncated, not used.
  const struct {
    std::string bytes;
    const char *result;  // JSON, or null for an error holding `error`
    const char *error;
  } table[] = {
      {dictWith(Bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
       "{\"k\":18446744073709551615}", nullptr},
      {dictWith(Bytes({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFE})),
       "{\"k\":-2}", nullptr},
      {dictWith(Bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})), nullptr, "beyond 64 bits"},
      {dictWith(Bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), "{\"k\":-1}", nullptr},
      {dictWith(Bytes({0x12, 0xFF, 0xFF, 0xFF, 0xFF})), "{\"k\":4294967295}", nullptr},
      {dictWith(Bytes({0x22, 0x3F, 0xC0, 0, 0})), "{\"k\":1.5}", nullptr},
      {dictWith(Bytes({0x53, 'c', 0xE9, 'z'})), "{\"k\":\"c\xC3\xA9z\"}", nullptr},
      {dictWith(Bytes({0x62, 0xD8, 0x3D, 0x00, 'a'})), "{\"k\":\"\xEF\xBF\xBD" "a\"}", nullptr},
      {dictWith(Bytes({0x62, 0xD8, 0x3D, 0xDE, 0x00})), "{\"k\":\"\xF0\x9F\x98\x80\"}", nullptr},
      {dictWith(Bytes({0x5F, 0x10, 0x03, 'a', 'b', 'c'})), "{\"k\":\"abc\"}", nullptr},
      {dictWith(Bytes({0x00})), "{\"k\":null}", nullptr},
      {dictWith(Bytes({0x33, 0x7F, 0xEF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), nullptr, "date outside"},
      {dictWith(Bytes({0x5F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})), nullptr, "truncated"},
      {dictWith(Bytes({0x6F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a'})), nullptr, "truncated"},
      {dictWith(Bytes({0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1})), nullptr, "truncated"},
      {dictWith(Bytes({0xDF, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})), nullptr, "count"},
      {dictWith(Bytes({0xA1, 9})), nullptr, "does not exist"},
      {dictWith(Bytes({0x70})), nullptr, "unknown object type 0x70"},
      {dictWith(Bytes({0x13, 1})), nullptr, "truncated"},
      {Bplist({Bytes({0xD1, 1, 1}), Bytes({0x10, 1})}), nullptr, "key that is not a string"},
      {Bplist({Bytes({0xA1, 0})}), nullptr, "contains itself"},
      {Bplist({Bytes({0xD1, 1, 0}), Bytes({0x51, 'k'})}), nullptr, "contains itself"},
      {Bplist(deep, 0, 2), nullptr, "nested deeper than 256 levels"},
      {Bplist(wide), nullptr, "expands beyond its size"},
      {Bplist({Bytes({0xD0})}, 1), nullptr, "top object does not exist"},
      {"bplist01" + Bplist({Bytes({0xD0})}).substr(8), nullptr, "unsupported binary property list version '01'"},
  };
  for (const auto &c : table) {
    TRValue v;
    std::string error;
    bool ok = TRPlistParse(c.bytes, v, error);
    if (c.result) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(Json(v), c.result);
    } else {
      // On failure this names the expected words, since the raw bytes of the row would not be
      // readable.
      EXPECT_FALSE(ok) << c.error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.error << " / got: " << error;
    }
  }
}

// Every cut-off binary list fails cleanly; every single-byte
// change either fails or gives some value, never a fault.
TEST(Plist, DamagedBinaryListsNeverFault) {
  // The list mixes strings, integers of several widths, a real, data, a date and nested
  // containers, so that the changes below reach many kinds of object.
  TempDir dir;
  std::string path = dir.file("rich.plist");
  WritePlist(path,
             "{'s': 'text', 'u': '\\u00e9t\\u00e9', 'n': [1, 300, 70000, 2**40, -1, 0.5], 'd': b'xyz',"
             " 'when': datetime.datetime(1999,12,31), 'nested': {'a': [True, False, {'b': 'c'}]}}",
             "binary");
  const std::string good = ReadAll(path);
  // Guards the loops below: with a missing or tiny file they would run few times or not at all and
  // prove nothing.
  ASSERT_GT(good.size(), 100u);
  TRValue v;
  std::string error;
  ASSERT_TRUE(TRPlistParse(good, v, error)) << error;
  // (Prefixes shorter than the "bplist" mark read as text, "bplis" as a word.)
  for (size_t len = 6; len < good.size(); ++len) {
    // Cleared each time so that the check for a non-empty error concerns this length and not the
    // one before.
    error.clear();
    EXPECT_FALSE(TRPlistParse(good.substr(0, len), v, error)) << len;
    EXPECT_FALSE(error.empty());
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // The masks hit different parts of an object's first byte. For 0x51, a string of one
    // character, 0x01 gives 0x50, an empty string, while 0x10 gives 0x41, one byte of data. The
    // other two flip the top bit and all eight bits.
    for (int x : {0x01, 0x10, 0x80, 0xFF}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ x);
      error.clear();
      // Success is allowed and its value is not checked, because a changed letter inside a string
      // still leaves a valid list. What counts is that the parser returns, and that a refusal
      // comes with a reason.
      if (!TRPlistParse(bad, v, error)) {
        EXPECT_FALSE(error.empty());
      }
    }
  }
}

TEST(Plist, DeepNestingIsRefusedNotOverflowed) {
  // Opening and closing tags match in number, so depth is the only thing that can be wrong with
  // the document.
  auto nested = [](int levels) {
    std::string s = "<plist>";
    for (int i = 0; i < levels; ++i) s += "<array>";
    for (int i = 0; i < levels; ++i) s += "</array>";
    return s + "</plist>";
  };
  TRValue v;
  std::string error;
  EXPECT_TRUE(TRPlistParse(nested(200), v, error)) << error;
  // 300 is moderately past the 200 levels accepted above, while 100000 is enough to exhaust the
  // stack of a parser that recurses without a limit.
  for (int levels : {300, 100000}) {
    EXPECT_FALSE(TRPlistParse(nested(levels), v, error));
    // Either word will do, so the test does not fix which depth check refuses the document.
    EXPECT_TRUE(error.find("deep") != std::string::npos || error.find("depth") != std::string::npos) << error;
  }
}

// A large library file (about 50 MB of XML) converts in one reply, and the
// agent goes on answering.
TEST(Plist, LargeFile) {
  TempDir dir;
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  const std::string filler(60, 'x');
  int entries = 0;
  // Adds entries until the text passes 50,000,000 bytes, so their number follows from the entry
  // length. It is counted in `entries`, since the last entry has to be found again in the reply.
  while (xml.size() < 50u * 1000 * 1000) {
    xml += "\t<key>Track " + std::to_string(entries) + "</key>\n\t<dict><key>Name</key><string>" + filler +
           "</string><key>Size</key><integer>" + std::to_string(entries * 7) + "</integer></dict>\n";
    ++entries;
  }
  xml += "</dict>\n</plist>\n";
  std::string path = dir.write("library.plist", xml);
  AgentProcess agent(AgentPath());
  std::string reply = agent.request("plist?path=" + path);
  ASSERT_TRUE(reply.starts_with("{\"res\":{\"Track 0\":{\"Name\":\"xxx")) << reply.substr(0, 200);
  // Rebuilds the last entry written, with its size of seven times its index. It is searched for
  // and not expected at the end of the reply, because keys come out sorted as text: "Track 10"
  // stands before "Track 9".
  std::string last = "\"Track " + std::to_string(entries - 1) + "\":{\"Name\":\"" + filler + "\",\"Size\":" +
                     std::to_string((entries - 1) * 7) + "}";
  EXPECT_NE(reply.find(last), std::string::npos);
  // A small request with a known answer shows that the agent is still running and that nothing of
  // the large reply was left over to be read as the next one.
  EXPECT_EQ(agent.request("plist?path="), "{\"err\":\"Inavlid plsit path\"}");
}

}  // namespace
