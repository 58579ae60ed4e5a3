/*
 * Tests JSON writing and reading against exact text. The writer side fixes number layout, escapes,
 * key order and the compact and pretty forms; the reader side fixes the value tree, the error
 * messages with their positions and the nesting limit. The two meet in the last test, where parsed
 * text must be written back byte for byte.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace json = keldo::base::json;

namespace {

struct FloatCase {
  double value;
  const char* text;
};

// Finite numbers keep a fraction or an exponent, so 1.0 stays distinct from the integer 1. Fixed
// layout holds from 0.00001 up to below 1e16; outside that range an exponent appears, with a plus
// sign when positive. Values that JSON cannot express become null.
TEST(JsonWriter, FloatLayout) {
  const FloatCase cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1280.0, "1280.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12.5, "12.5"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1e20, "1e+20"},
      {-2.5e100, "-2.5e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::format_double(c.value), c.text) << c.text;
}

// Widening 1.1f to double first would print 1.100000023841858, so floats need their own formatter.
TEST(JsonWriter, SinglePrecisionUsesItsOwnShortestDigits) {
  EXPECT_EQ(json::format_float(1.1f), "1.1");
  EXPECT_EQ(json::format_float(1.0f), "1.0");
  EXPECT_EQ(json::format_float(0.25f), "0.25");
  EXPECT_EQ(json::format_float(std::numeric_limits<float>::quiet_NaN()), "null");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  const char raw[] = "a\"b\\c/d\te\nf\x01\x1f\x7f\b\f\r caff\xC3\xA8";
  // The length leaves out the literal's closing null byte, which would otherwise be written as an
  // escape.
  json::append_string(out, std::string(raw, sizeof raw - 1));
  // The slash, the byte 7f and the UTF-8 letter pass through as they are; only quotes, backslashes
  // and control characters below 0x20 are escaped.
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\te\\nf\\u0001\\u001f\x7f\\b\\f\\r caff\xC3\xA8\"");
  out.clear();
  json::append_string(out, std::string("\0", 1));
  EXPECT_EQ(out, "\"\\u0000\"");
}

TEST(JsonWriter, CompactAndPrettyForms) {
  json::Object o;
  o.set("b", 1);
  o.set("a", json::Array{json::Value(true), json::Value(), json::Value(-3), json::Value(2.0)});
  o.set("c", json::Object());
  o.set("d", json::Array());
  o.set("b", "x");  // replaces in place
  const json::Value v(o);
  EXPECT_EQ(json::write_compact(v), R"({"b":"x","a":[true,null,-3,2.0],"c":{},"d":[]})");
  // Sorting applies to this output only: the pretty form below still has b before a.
  EXPECT_EQ(json::write_compact(v, {.sort_keys = true}), R"({"a":[true,null,-3,2.0],"b":"x","c":{},"d":[]})");
  EXPECT_EQ(json::write_pretty(v), "{\n  \"b\": \"x\",\n  \"a\": [\n    true,\n    null,\n    -3,\n    2.0\n  ],\n"
                                   "  \"c\": {},\n  \"d\": []\n}");
}

TEST(JsonWriter, SortedKeysAreByteOrdered) {
  json::Object o;
  o.set("b", 1);
  o.set("a", 2);
  o.set("B", 3);
  o.set("\xC3\xA0", 4);
  // Unlike the write option, this reorders the object itself. Bytes decide: B is 0x42, a is 0x61,
  // b is 0x62, and the accented letter starts with 0xC3.
  o.sort_keys();
  EXPECT_EQ(json::write_compact(json::Value(o)), "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA0\":4}");
}

TEST(JsonReader, ValueTree) {
  auto v = json::parse(" {\"a\": [1, -2, 3.5, \"x\\u00e8\\ud83d\\ude00\", null, true], \"a\": {\"k\": false}, "
                       "\"big\": 18446744073709551615, \"bigger\": 18446744073709551616, \"neg0\": -0}\n");
  ASSERT_TRUE(v) << v.error().internal;
  const auto& o = *v->as_object();
  // Five members were written, but the second a replaced the first.
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o.members()[0].first, "a");  // a repeated key keeps its first place and takes the later value
  EXPECT_EQ(json::write_compact(o.members()[0].second), R"({"k":false})");
  // The largest 64-bit unsigned value stays an integer; one more no longer fits and becomes a
  // double.
  EXPECT_EQ(v->find("big")->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(v->find("bigger")->is_double());
  // An integer zero has no sign, so -0 is kept as a double.
  EXPECT_TRUE(v->find("neg0")->is_double());
  EXPECT_TRUE(std::signbit(*v->find("neg0")->as_double()));

  auto s = json::parse(R"(["x\u00e8\ud83d\ude00\/"])");
  ASSERT_TRUE(s);
  // The escapes d83d and de00 form one surrogate pair, which becomes a single four-byte UTF-8
  // sequence.
  EXPECT_EQ(*(*s->as_array())[0].as_string(), "x\xC3\xA8\xF0\x9F\x98\x80/");
  auto tiny = json::parse("[1e-400, -1e-400, 123456789012345678901234567890]");
  ASSERT_TRUE(tiny);
  // Numbers too small for a double become a signed zero, while one too large, such as 1e400, is an
  // error.
  EXPECT_EQ(json::write_compact(*tiny), "[0.0,-0.0,1.2345678901234568e+29]");
}

struct ErrorCase {
  const char* text;
  const char* error;
};

TEST(JsonReader, SyntaxErrors) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":1}\n{}", "trailing characters at line 2 column 1"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uZ", "EOF while parsing a string at line 1 column 4"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xC3(\"", "invalid unicode code point at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[\n  1,\n  @]", "expected value at line 3 column 3"},
      {"+1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().internal, c.error) << c.text;
  }
}

TEST(JsonReader, RecursionLimit) {
  const std::string ok = std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']');
  EXPECT_TRUE(json::parse(ok));
  const std::string deep = std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']');
  // The error falls on bracket number kMaxDepth + 1, so column 129 means 128 levels are allowed.
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().internal, "recursion limit exceeded at line 1 column 129");
  // Skipped values obey the same limit.
  json::Reader r(deep);
  // Skipping reports failure as false and leaves the error in the reader, where take_error fetches
  // it.
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.take_error().text(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonReader, WrittenTextReadsBackEqual) {
  // These texts are already in the writer's own form, without spaces and with the shortest digits,
  // or the comparison could not hold. The last number of the first text is the lowest signed
  // 64-bit value, which must stay an integer.
  const char* texts[] = {
      R"({"a":[1,-2,0.5,1e+300,"\"\\\n\u0001"],"b":{"c":null,"d":true,"e":false},"f":-9223372036854775808})",
      R"([])",
      R"("")",
  };
  for (const char* t : texts) {
    auto v = json::parse(t);
    ASSERT_TRUE(v) << t;
    EXPECT_EQ(json::write_compact(*v), t);
  }
}

}  // namespace
