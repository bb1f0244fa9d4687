// The JSON reader's fault table: which input draws which description.
#include "core/tr_json.h"

#include <gtest/gtest.h>

namespace {

// An input that must be refused and the complete description expected for it, compared byte for
// byte.
struct FaultCase {
  std::string input;
  std::string fault;
};

TEST(JsonReader, FaultTable) {
  const FaultCase cases[] = {
      // Tokens the reader does not know at all.
      {"{\"a\":@}", "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'."},
      {"{\"a\":tru}", "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'."},
      {"{\"a\":nullx}", "Unexpected token, wanted '{', '}', '[', ']', ',', ':', 'true', 'false', 'null', '\"STRING\"', 'NUMBER'."},
      {"{\"a\":1} x", "A valid JSON object was parsed but there were additional non-white-space characters remaining."},
      {"{\"a\":1}{}", "A valid JSON object was parsed but there were additional non-white-space characters remaining."},
      // Input that ends too early.
      {"{", "Reached the end of the buffer."},
      {"{\"a\"", "Reached the end of the buffer."},
      {"{\"a\":", "Reached the end of the buffer."},
      {"{\"a\":1", "Reached the end of the buffer."},
      {"{\"a\":[1,", "Reached the end of the buffer."},
      // Objects and arrays.
      {"{\"a\" 1}", "Expected ':'."},
      {"{,}", "Unexpected ','."},
      {"{\"a\":,}", "Unexpected ','."},
      {"{\"a\":1,}", "Unexpected '}'."},
      {"{\"a\":}", "Unexpected '}'."},
      {"{\"a\":]}", "Unexpected ']'."},
      {"{\"a\":[1,]}", "Unexpected ']'."},
      {"{\"a\":1 \"b\":2}", "Unexpected string."},
      {"{\"a\":1 2}", "Unexpected value."},
      {"{\"a\":[1 2]}", "Unexpected value."},
      {"{\"a\":[1 \"b\"]}", "Unexpected string."},
      {"{5:1}", "Expected a \"STRING\" or a '}', not '5'"},
      {"{\"a\":1,true:1}", "Expected a \"STRING\", not 'true'"},
      {"{\"a\":1]", "Expected a comma or a '}', not ']'"},
      {"{\"a\":[1}", "Expected a comma or a ']', not '}'"},
      {"{\"a\"::1}", "Expected a value, not ':'"},
      {"{\"a\":[:]}", "Expected a value or a ']', not ':'"},
      // Strings.
      {"{\"a\":\"abc}", "Invalid string."},
      {std::string("{\"a\":\"\x01\"}"), "Invalid character < 0x20 found in string: 0x01."},
      {"{\"a\":\"\\q\"}", "Invalid escape sequence found in \"\" string."},
      {"{\"a\":\"\\uDC00\"}", "Illegal \\u Unicode escape sequence."},
      {"{\"a\":\"\\uD800\\u0041\"}", "Illegal \\u Unicode escape sequence."},
      {"{\"a\":\"\\u12\"}", "Unexpected character found in \\u Unicode escape sequence.  Found '\"', expected [0-9a-fA-F]."},
      {"{\"a\":\"\\u12G4\"}", "Unexpected character found in \\u Unicode escape sequence.  Found 'G', expected [0-9a-fA-F]."},
      {"{\"a\":\"\\uD800x\"}", "Required a second \\u Unicode escape sequence following a surrogate \\u Unicode escape sequence."},
      {"{\"a\":\"\xff\"}", "Illegal UTF8 sequence found in \"\" string."},
      {"{\"a\":\"\xc0\xaf\"}", "Illegal UTF8 sequence found in \"\" string."},   // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", "Illegal UTF8 sequence found in \"\" string."},  // surrogate
      {"{\"a\":\"\xe2\x82", "End of buffer reached while parsing UTF8 in \"\" string."},
      // Numbers.
      {"{\"a\":-}", "Invalid number."},
      {"{\"a\":01}", "Invalid number."},
      {"{\"a\":1.}", "Invalid number."},
      {"{\"a\":1e}", "Invalid number."},
      {"{\"a\":1e999}", "The value '1e999' could not be represented as a 'double' due to overflow."},
      {"{\"a\":1e-999}", "The value '1e-999' could not be represented as a 'double' due to underflow."},
      {"{\"a\":18446744073709551616}",
       "The value '18446744073709551616' exceeded the maximum value that could be represented: 18446744073709551615."},
      {"{\"a\":-9223372036854775809}",
       "The value '-9223372036854775809' exceeded the minimum value that could be represented: -9223372036854775808."},
  };
  for (const auto &c : cases) {
    // Both are made afresh for each case, so a description left by an earlier input cannot make a
    // later one pass.
    TRValue v;
    std::string fault;
    // EXPECT lets the remaining cases run after a failure, and the streamed input tells which row
    // failed.
    EXPECT_FALSE(TRJsonParse(c.input, v, fault)) << c.input;
    EXPECT_EQ(fault, c.fault) << c.input;
  }
}

// One document covers each kind of value, with white space before it and a line break after it,
// neither of which counts as leftover text.
TEST(JsonReader, ReadsValues) {
  TRValue v;
  std::string fault;
  ASSERT_TRUE(TRJsonParse(
      " {\"i\":-5,\"u\":18446744073709551615,\"m\":-9223372036854775808,\"d\":2.5e1,\"s\":\"\\u00e9\\ud83d\\ude00\\/\",\"t\":true,\"n\":null,\"a\":[[],{}],\"k\":1,\"k\":2}\r\n",
      v, fault))
      << fault;
  EXPECT_EQ(v.find("i")->intValue(), -5);
  // The largest unsigned 64-bit value: a detour through a double, with its 53 bits of precision,
  // would change it.
  EXPECT_EQ(v.find("u")->uintValue(), 18446744073709551615ULL);
  // The lowest signed value has no positive counterpart in 64 bits, so a reader that negates a
  // signed magnitude would overflow here.
  EXPECT_EQ(v.find("m")->intValue(), INT64_MIN);
  // 2.5e1 is 25, which a double holds exactly, so plain equality is enough.
  EXPECT_EQ(v.find("d")->doubleValue(), 25.0);
  EXPECT_EQ(v.find("s")->string(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_TRUE(v.find("t")->boolValue());
  EXPECT_TRUE(v.find("n")->isNull());
  EXPECT_EQ(v.find("a")->items().size(), 2u);
  EXPECT_EQ(v.find("k")->uintValue(), 2u);  // a repeated key keeps the last value
  std::string nul;
  ASSERT_TRUE(TRJsonParse("{\"z\":\"a\\u0000b\"}", v, fault));
  // The explicit length 3 is needed because building the string from the literal alone would stop
  // at the NUL.
  EXPECT_EQ(v.find("z")->string(), std::string("a\0b", 3));
}

TEST(JsonReader, NestingIsBounded) {
  TRValue v;
  std::string fault;
  // The outer object is a level too, so one array fewer than the limit reaches it exactly: with
  // 512 levels, one object and 511 arrays.
  std::string ok = "{\"a\":" + std::string(kTRJsonMaxDepth - 1, '[') + std::string(kTRJsonMaxDepth - 1, ']') + "}";
  EXPECT_TRUE(TRJsonParse(ok, v, fault)) << fault;
  // The brackets are never closed, yet the depth fault is expected and not the end of the buffer.
  // The limit therefore has to act on the way down, before deep nesting can use up the stack.
  std::string deep = "{\"a\":" + std::string(100000, '[');
  EXPECT_FALSE(TRJsonParse(deep, v, fault));
  EXPECT_EQ(fault, "Unable to parse JSON: arrays and objects nest deeper than 512 levels.");
}

TEST(JsonWriter, CompactAndPretty) {
  TRValue v = TRValue::object();
  // The keys are set as b, a, c but expected as a, b, c, so the output order does not follow the
  // order of the calls.
  v.set("b", TRValue("q\"\\/\b\f\n\r\t\x01\x1f é"));
  v.set("a", TRValue(TRValue::Array{TRValue(1), TRValue(-2), TRValue(0.1), TRValue(true), TRValue()}));
  v.set("c", TRValue::object());
  std::string out;
  ASSERT_TRUE(TRJsonWrite(v, kTRJsonCompact, out));
  EXPECT_EQ(out, "{\"a\":[1,-2,0.10000000000000001,true,null],\"b\":\"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f é\",\"c\":{}}");
  out.clear();
  ASSERT_TRUE(TRJsonWrite(v, kTRJsonPretty, out));
  // The pretty form indents by two spaces for each level and puts a space on both sides of the
  // colon. An empty object stays "{}" on one line, and no line break follows the last brace.
  EXPECT_EQ(out,
            "{\n  \"a\" : [\n    1,\n    -2,\n    0.10000000000000001,\n    true,\n    null\n  ],\n"
            "  \"b\" : \"q\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f é\",\n  \"c\" : {}\n}");
}

TEST(JsonWriter, RefusesNonFiniteAndRepairsBadUtf8) {
  std::string out;
  // 1.0 / 0.0 gives infinity, for which JSON has no notation, so the write must fail.
  EXPECT_FALSE(TRJsonWrite(TRValue(1.0 / 0.0), kTRJsonCompact, out));
  out.clear();
  // The literal is split because "\xffb" would be read as one hex escape that swallows the b.
  ASSERT_TRUE(TRJsonWrite(TRValue(std::string("a\xff" "b")), kTRJsonCompact, out));
  // The one bad byte FF turns into U+FFFD, the bytes EF BF BD, and its neighbours stay as they
  // were.
  EXPECT_EQ(out, "\"a\xef\xbf\xbd" "b\"");
}

}  // namespace
