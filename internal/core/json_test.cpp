/*
 * Holds the JSON writer and readers to exact results. The writer tests compare whole output
 * strings, so a changed escape, comma or digit fails them. The reader tests set the lenient
 * lookups, which fall back or skip, against the strict object check, which refuses. Tables pair
 * each input with its expected result and print the input on failure.
 */
#include "internal/core/json.h"

#include <gtest/gtest.h>

namespace core {
namespace {

std::string jsonQuote(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

// The inputs are std::string so that the row with a NUL can give its length; a plain literal would
// end at the first NUL. The invalid rows fix one replacement for each bad byte, not one for each
// broken sequence.
TEST(JsonWriter, StringEscapesToTheByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"/", R"("/")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"中文 é", "\"中文 é\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      // Invalid UTF-8: every bad byte becomes U+FFFD.
      {"a\xffz", "\"a\xef\xbf\xbdz\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.want) << c.in;
}

TEST(JsonWriter, CompactMembersInOrderWithListsBytesAndOmission) {
  JsonWriter w;
  // An absent list must come out as null, while the empty list below must come out as [].
  std::optional<std::vector<std::string>> absent;
  // The first three bytes encode to AAEC, and the single 0xff left over to /w==, which covers the
  // padding.
  std::vector<std::uint8_t> raw = {0, 1, 2, 0xff};
  w.BeginObject()
      .I64("seq", 3)
      .Str("name", "x")
      .Key("env")
      .StringList(absent)
      .Key("tags")
      .StringList(std::vector<std::string>{"a", "b"})
      .Key("empty")
      .StringList(std::vector<std::string>{})
      .StrOmitEmpty("error", "")
      .I64OmitEmpty("code", 0)
      .BoolOmitEmpty("flag", false)
      .Key("blob")
      .Bytes(raw)
      .Boolean("ok", true)
      .Key("nested")
      .BeginObject()
      .Key("n")
      .Null()
      .EndObject()
      .Key("f")
      .Double(0.5)
      .EndObject();
  // The three omitted members must leave no stray comma: their calls return before Key is reached,
  // so the writer's state is untouched.
  EXPECT_EQ(
      w.str(),
      R"({"seq":3,"name":"x","env":null,"tags":["a","b"],"empty":[],"blob":"AAEC/w==","ok":true,"nested":{"n":null},"f":0.5})");
}

TEST(JsonWriter, FloatsUseShortestForm) {
  EXPECT_EQ(FormatFloat(12.5, 64), "12.5");
  EXPECT_EQ(FormatFloat(3, 64), "3");
  EXPECT_EQ(FormatFloat(0.1, 32), "0.1");
  EXPECT_EQ(FormatFloat(4.8f, 32), "4.8");
  // 1e21 is the first magnitude in exponent form. The next check covers the small side and the
  // dropped leading zero.
  EXPECT_EQ(FormatFloat(1e21, 64), "1e+21");
  EXPECT_EQ(FormatFloat(1e-7, 64), "1e-7");
  EXPECT_EQ(FormatFloat(123456789, 64), "123456789");
}

TEST(JsonReading, LenientMembers) {
  auto j = ParseJSON(R"({"s":"v","i":4,"r":2.9,"b":true,"l":["a",1,"b"]})");
  ASSERT_TRUE(j);
  EXPECT_EQ(JStr(*j, "s"), "v");
  // The member exists but is a number, so the fallback is returned and not "4".
  EXPECT_EQ(JStr(*j, "i", "dflt"), "dflt");
  EXPECT_EQ(JInt(*j, "i"), 4);
  EXPECT_EQ(JInt(*j, "r"), 2);
  EXPECT_TRUE(JBool(*j, "b"));
  EXPECT_EQ(JStrList(*j, "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ParseJSON("{bad"));
}

TEST(JsonReading, NothingButWhiteSpaceAfterTheValue) {
  using namespace std::string_view_literals;
  EXPECT_TRUE(ParseJSON(" {\"a\":1} \r\n\t"sv));
  // The sv suffix keeps the bytes after each NUL, which a conversion from a plain literal would
  // cut off.
  for (auto text : {"{}\0"sv, "{}\0garbage"sv, "{}  \0 {}"sv, "\"a\0b\""sv, "1 2"sv, "{} x"sv}) {
    EXPECT_FALSE(ParseJSON(text)) << testing::PrintToString(std::string(text));
  }
}

// Names may repeat in different objects or differ in case, but not within one object, even when
// one of them is written with an escape. The explicit lengths 12 and 10 count the embedded NUL.
TEST(CheckJSONObject, OneStrictRule) {
  struct Case {
    std::string in;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {" \t{\"a\":1,\"b\":[1,{\"a\":2}],\"c\":{\"a\":{\"a\":3}}}\r\n", true},
      {R"({"a":1,"A":2})", true},
      {R"({"a":{"x":1},"b":{"x":1}})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":1,"b":2,"a":3})", false},
      {R"({"a":{"x":1,"x":2}})", false},
      {R"({"a":[{"x":1,"x":2}]})", false},
      {R"({"a":1,"\u0061":2})", false},
      {R"({"a":1} {})", false},
      {R"({"a":1}x)", false},
      {R"({"a":1},)", false},
      {std::string("{\"a\":1}\0junk", 12), false},
      {std::string("{\"a\":\"b\0\"}", 10), false},
      {R"([])", false},
      {R"("x")", false},
      {R"(null)", false},
      {"", false},
      {"  ", false},
      {R"({"a":1)", false},
      {"{\"a\":\"\xff\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckJSONObject(c.in).has_value(), c.ok) << c.in;
  auto ordered = ParseJSONObject<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  // ordered_json keeps the order of the text; the default json sorts its keys and would give "a"
  // first.
  EXPECT_EQ(ordered->begin().key(), "b");
  EXPECT_FALSE(ParseJSONObject(R"({"b":1,"b":2})"));
  EXPECT_EQ(ParseJSONObject(R"({"a":1,"a":2})").error().Message(), "JSON: member name repeated");
}

}  // namespace
}  // namespace core
