// The agent's JSON arguments as D-Bus values.
#include <gtest/gtest.h>

#include <memory>

#include "helper/helper_cmd.h"
#include "core/tr_json.h"
#include "helper_env.h"
#include "trovia/glib_ptr.h"

namespace {

std::string converted(const std::string &json, trovia::Error *error = nullptr) {
  TRValue value;
  std::string fault;
  EXPECT_TRUE(TRJsonParse(json, value, fault)) << fault;
  trovia::Error why;
  GVariant *v = TRValueToVariant(value, &why);
  if (error) *error = why;
  if (!v) return "<none>";
  EXPECT_FALSE(g_variant_is_floating(v));
  trovia::GVariantPtr owned(v);
  trovia::GCharPtr text(g_variant_print(v, TRUE));
  return text.get();
}

// Members come out sorted by key, so t and f print as f, t. Integers are int64 up to
// 9223372036854775807 and uint64 above it; null becomes an empty array, just like [].
TEST(ValueToVariant, MapsEveryJsonKind) {
  struct Case {
    const char *json;
    const char *variant;
  } cases[] = {
      {R"({})", "@a{sv} {}"},
      {R"({"name":"setRunUser","userName":"ann"})", "{'name': <'setRunUser'>, 'userName': <'ann'>}"},
      {R"({"s":"é\n"})", "{'s': <'é\\n'>}"},
      {R"({"t":true,"f":false})", "{'f': <false>, 't': <true>}"},
      {R"({"p":5,"n":-5,"z":0})", "{'n': <int64 -5>, 'p': <int64 5>, 'z': <int64 0>}"},
      {R"({"max":9223372036854775807,"big":18446744073709551615})",
       "{'big': <uint64 18446744073709551615>, 'max': <int64 9223372036854775807>}"},
      {R"({"d":1.5,"e":-2e-3})", "{'d': <1.5>, 'e': <-0.002>}"},
      {R"({"null":null})", "{'null': <@av []>}"},
      {R"({"a":[1,"x",[],{},null]})", "{'a': <[<int64 1>, <'x'>, <@av []>, <@a{sv} {}>, <@av []>]>}"},
      {R"({"o":{"in":{"deep":true}}})", "{'o': <{'in': <{'deep': <true>}>}>}"},
      {R"([1,2])", "[<int64 1>, <int64 2>]"},
  };
  for (const auto &c : cases) EXPECT_EQ(converted(c.json), c.variant) << c.json;
}

TEST(ValueToVariant, RefusesWhatTheBusCannotCarry) {
  trovia::Error error;
  EXPECT_EQ(converted(R"({"s":"a\u0000b"})", &error), "<none>");
  EXPECT_EQ(error.description, "Helper command arguments hold a string that cannot be sent");
  EXPECT_EQ(converted(R"({"a\u0000":1})", &error), "<none>");
  EXPECT_EQ(converted(R"({"a":[1,{"b":"\u0000"}]})", &error), "<none>");

  EXPECT_NE(converted(trovia::test::NestedJson(20), &error), "<none>") << error.description;
  EXPECT_EQ(converted(trovia::test::NestedJson(21), &error), "<none>");
  EXPECT_EQ(error.description, "Helper command arguments nest too deeply");
  EXPECT_EQ(converted("{\"a\":" + std::string(300, '[') + std::string(300, ']') + "}", &error), "<none>");
}

}  // namespace
