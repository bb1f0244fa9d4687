/*
 * Checks the agent's helpers for reading request values, filling errors, sizing files and building
 * URLs, mostly by direct calls. One test instead sends JSON requests to a running agent and
 * compares whole replies, and the last one compares the command table with a fixed list.
 */
#include "core/osx_utl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace {

// The json text only labels a failure; the value looked up is the TRValue paired with the case.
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

// Booleans count as 1 and 0, fractions are cut toward zero, and numbers beyond 32 bits stop at the
// nearest limit. The default -7 equals no converted result here, so it can only come from a miss.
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
    // Starting from the opposite of the expected flag exposes a call that leaves found untouched.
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
  // ASSERT ends the test on null, because the next line dereferences the pointer.
  ASSERT_NE(TRMapGetStr(dictWith(TRValue("/x")), "w"), nullptr);
  EXPECT_EQ(*TRMapGetStr(dictWith(TRValue("/x")), "w"), "/x");
  // No C string can carry a NUL: the part before it would be used instead.
  EXPECT_EQ(TRMapGetStr(dictWith(TRValue(std::string("a.jpg\0.pdf", 11))), "w"), nullptr);
  // The explicit length keeps the NUL; a bare literal would give an empty string, which is refused
  // for another reason.
  EXPECT_EQ(TRMapGetStr(dictWith(TRValue(std::string("\0", 1))), "w"), nullptr);
}

// Every command that takes a path or a name answers its own invalid-argument
// error for one holding a NUL character, even when the part before the NUL
// names a real file.
TEST(MapGetStr, CommandsRefuseStringsHoldingANul) {
  trovia::test::TempDir dir;
  // The part before the NUL names an existing file, so a command that cut the string there would
  // find something to open.
  std::string jpg = dir.write("a.jpg", "not really a JPEG");
  // The doubled backslash leaves a JSON escape in the request, and the agent's own parser turns it
  // into the NUL.
  std::string nul = jpg + "\\u0000.pdf";  // JSON text
  std::string out = dir.file("out.jpg");
  const std::pair<std::string, std::string> table[] = {
      {R"({"name":"minfo","args":{"fpath":")" + nul + R"("}})", "Required 'fpath' argument is missing"},
      {R"({"name":"plist","args":{"path":")" + nul + R"("}})", "Inavlid plsit path"},
      {R"({"name":"scale","args":{"spath":")" + nul + R"(","tpath":")" + out +
           R"(","ftype":1,"mtype":1,"index":0,"width":8,"height":8,"bcolor":0,"orn":1}})",
       "Invalid 'spath' argument"},
      {R"({"name":"scale","args":{"spath":")" + jpg + R"(","tpath":")" + out +
           R"(\u0000x","ftype":1,"mtype":1,"index":0,"width":8,"height":8,"bcolor":0,"orn":1}})",
       "Invalid 'tpath' argument"},
      {R"({"name":"broadcast","args":{"name":"com.trovia\u0000ready"}})", "Invalid broadcast message name"},
      {R"({"name":"helper","args":{"name":"setRunUser\u0000x"}})", "Empty helper command 'name'"},
  };
  // One agent gets all the requests in table order, so each refusal must leave it able to answer
  // the next.
  trovia::test::AgentProcess agent(trovia::test::AgentPath());
  for (const auto &[request, error] : table)
    EXPECT_EQ(agent.request(request), "{\"err\":\"" + error + "\"}") << request;
  // Cut at its NUL, the second scale request's tpath would be exactly this file.
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Unlike TRMapGetInt, this lookup neither rounds nor clamps: 2.5 and 5000000000 miss, while 3.0 is
// whole and gives 3. A miss gives 0, so only the flag tells it from a stored 0.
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

// The slot may be null. The constant false lets a caller record an error and fail in one return
// statement.
TEST(Errors, SetErrorAlwaysFalse) {
  EXPECT_FALSE(TRSetError(nullptr, "x %d", 1));
  TRErrorObject slot;
  slot.description = "old";
  EXPECT_FALSE(TRSetError(&slot, "Bad %s %d", "value", 42));
  EXPECT_EQ(slot.description, "Bad value 42");
  EXPECT_EQ(slot.domain, "Trovia");
  EXPECT_EQ(slot.code, 0);
  // A long message must arrive whole, not cut to the size of some formatting buffer.
  TRErrorObject e = TRError("%s", std::string(1000, 'x').c_str());
  EXPECT_EQ(e.description.size(), 1000u);
}

// Links are followed. Directories, devices and missing files give -1, which keeps them apart from
// an empty file's 0.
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

// Escaping works on UTF-8 bytes, so "é" becomes two escapes, while slashes stay. The flag marks a
// directory and adds the closing slash.
TEST(CreateURL, PercentEncodesPaths) {
  std::string p = "/tmp/a b/é";
  EXPECT_EQ(*TRCreateURL(&p, false), "file:///tmp/a%20b/%C3%A9");
  std::string d = "/tmp";
  EXPECT_EQ(*TRCreateURL(&d, true), "file:///tmp/");
  EXPECT_FALSE(TRCreateURL(nullptr, false).has_value());
}

}  // namespace

#include "core/tr_cmd.h"

namespace {

// `help` lists the commands in the agent's fixed order, the table's.
TEST(Registry, CommandsInTableOrder) {
  const std::vector<std::string> table = {
      "scale",   "pm_deny",   "pm_allow", "pm_reset", "pm_sleep", "pm_shutdown", "pm_restart", "sysuuid", "sysinfo",
      "broadcast", "procs",   "formats",  "minfo",    "plist",    "helper",      "folders",    "help",    "ifaces",
      "region"};
  std::vector<std::string> listed;
  for (const TRCmd &c : kTRCommands) listed.push_back(c.name);
  EXPECT_EQ(listed, table);
  EXPECT_EQ(TRCmdCount(), static_cast<int>(table.size()));
  // The index one past the end must give null rather than read beyond the table.
  EXPECT_EQ(TRCmdNameAt(TRCmdCount()), nullptr);
}

}  // namespace
