#include "cmd/osx_utl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "support/temp_dir.h"

namespace {

struct IntCase {
  const char *json;  // value stored under "w"
  int32_t expected;
  bool found;
};

TRValue dictWith(TRValue v) {
  TRValue d = TRValue::object();
  d.set("w", std::move(v));
  return d;
}

TEST(MapGetInt, ConvertsNumbersOnly) {
  const std::pair<TRValue, IntCase> cases[] = {
      {TRValue(640), {"640", 640, true}},
      {TRValue("640"), {"\"640\"", -7, false}},
      {TRValue(true), {"true", 1, true}},
      {TRValue(false), {"false", 0, true}},
      {TRValue(2.9), {"2.9", 2, true}},
      {TRValue(-2.9), {"-2.9", -2, true}},
      {TRValue(), {"null", -7, false}},
      {TRValue::array(), {"[]", -7, false}},
      {TRValue(5000000000ULL), {"5e9 as integer", INT32_MAX, true}},
      {TRValue(-5000000000LL), {"-5e9 as integer", INT32_MIN, true}},
      {TRValue(1e300), {"1e300", INT32_MAX, true}},
  };
  for (const auto &[value, c] : cases) {
    bool found = !c.found;
    EXPECT_EQ(TRMapGetInt(dictWith(value), "w", -7, &found), c.expected) << c.json;
    EXPECT_EQ(found, c.found) << c.json;
  }
  bool found = true;
  EXPECT_EQ(TRMapGetInt(TRValue::object(), "w", 3, &found), 3);
  EXPECT_FALSE(found);
  EXPECT_EQ(TRMapGetInt(dictWith(TRValue(9)), "w", 3), 9);  // no flag given
}

TEST(MapGetStr, EmptyAndNonStringsAreMissing) {
  EXPECT_EQ(TRMapGetStr(dictWith(TRValue("")), "w"), nullptr);
  EXPECT_EQ(TRMapGetStr(dictWith(TRValue(5)), "w"), nullptr);
  EXPECT_EQ(TRMapGetStr(TRValue::object(), "w"), nullptr);
  ASSERT_NE(TRMapGetStr(dictWith(TRValue("/x")), "w"), nullptr);
  EXPECT_EQ(*TRMapGetStr(dictWith(TRValue("/x")), "w"), "/x");
}

TEST(DictionaryGetInt, OnlyLosslessValues) {
  bool found = true;
  EXPECT_EQ(TRDictionaryGetInt(dictWith(TRValue(2.5)), "w", &found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(TRDictionaryGetInt(dictWith(TRValue(3.0)), "w", &found), 3);
  EXPECT_TRUE(found);
  EXPECT_EQ(TRDictionaryGetInt(dictWith(TRValue(5000000000LL)), "w", &found), 0);
  EXPECT_FALSE(found);
  EXPECT_EQ(TRDictionaryGetInt(dictWith(TRValue("3")), "w", &found), 0);
  EXPECT_FALSE(found);
  ASSERT_NE(TRDictionaryGetStr(dictWith(TRValue("")), "w"), nullptr);  // empty strings count here
}

TEST(Errors, SetErrorAlwaysFalse) {
  EXPECT_FALSE(TRSetError(nullptr, "x %d", 1));
  TRErrorObject slot;
  slot.description = "old";
  EXPECT_FALSE(TRSetError(&slot, "Bad %s %d", "value", 42));
  EXPECT_EQ(slot.description, "Bad value 42");
  EXPECT_EQ(slot.domain, "Trovia");
  EXPECT_EQ(slot.code, 0);
  TRErrorObject e = TRError("%s", std::string(1000, 'x').c_str());
  EXPECT_EQ(e.description.size(), 1000u);
}

TEST(FileSize, RegularFilesOnly) {
  trovia::test::TempDir dir;
  std::string ten = dir.write("ten", "0123456789");
  std::string empty = dir.write("empty", "");
  ASSERT_EQ(symlink(ten.c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(TRFileSize(ten.c_str()), 10);
  EXPECT_EQ(TRFileSize(empty.c_str()), 0);
  EXPECT_EQ(TRFileSize(dir.file("link").c_str()), 10);
  EXPECT_EQ(TRFileSize(dir.path().c_str()), -1);
  EXPECT_EQ(TRFileSize(dir.file("missing").c_str()), -1);
  EXPECT_EQ(TRFileSize("/dev/null"), -1);
}

TEST(CreateURL, PercentEncodesPaths) {
  std::string p = "/tmp/a b/é";
  EXPECT_EQ(*TRCreateURL(&p, false), "file:///tmp/a%20b/%C3%A9");
  std::string d = "/tmp";
  EXPECT_EQ(*TRCreateURL(&d, true), "file:///tmp/");
  EXPECT_FALSE(TRCreateURL(nullptr, false).has_value());
}

}  // namespace

#include "cmd/tr_cmd.h"

namespace {

// The registry keeps the agent's table order whatever order modules load in.
TEST(Registry, CommandsInTableOrder) {
  const std::vector<std::string> table = {
      "scale",   "pm_deny",   "pm_allow", "pm_reset", "pm_sleep", "pm_shutdown", "pm_restart", "sysuuid", "sysinfo",
      "broadcast", "procs",   "formats",  "minfo",    "plist",    "helper",      "folders",    "help",    "ifaces"};
  std::vector<std::string> registered;
  for (int i = 0; i < TRCmdCount(); ++i) registered.push_back(TRCmdNameAt(i));
  EXPECT_EQ(registered, table);
}

}  // namespace
