/*
 * Checks writer output byte for byte: compact and pretty text in insertion order, the key-sorted
 * forms from to_sorted and collapse_keys, string escaping, replacement of ill-formed UTF-8, the
 * shortest text of numbers, and nesting far deeper than parse accepts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace selka::json {
namespace {

// On a parse failure, records a non-fatal failure and returns a default Value, so the test goes on
// to fail on its own comparison.
Value doc(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// Pretty text indents two spaces per level, puts one element per line, and keeps empty containers
// inline.
TEST(WriteTest, CompactAndPrettyInDeclaredOrder) {
  const Value v = doc(R"({"b":[1,-2,1.5,true,null,{},[]],"a":{"z":"x","y":{"k":[]}}})");
  EXPECT_EQ(write_compact(v), R"({"b":[1,-2,1.5,true,null,{},[]],"a":{"z":"x","y":{"k":[]}}})");
  EXPECT_EQ(write_pretty(v),
            "{\n"
            "  \"b\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"z\": \"x\",\n"
            "    \"y\": {\n"
            "      \"k\": []\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_pretty(Value::object()), "{}");
  EXPECT_EQ(write_pretty(Value::array()), "[]");
  EXPECT_EQ(write_pretty(Value("x")), "\"x\"");
}

// The repeated type keeps its last value, sse; uppercase Z sorts first by byte value, and nested
// objects are sorted too.
TEST(WriteTest, SortedFormOrdersKeysAndKeepsTheLastOfARepeatedKey) {
  const Sorted s = to_sorted(doc(R"({"url":"http://127.0.0.1:9/mcp","type":"http","type":"sse","Z":{"b":1,"a":2}})"));
  EXPECT_EQ(write_compact(s), R"({"Z":{"a":2,"b":1},"type":"sse","url":"http://127.0.0.1:9/mcp"})");
  EXPECT_EQ(write_pretty(s),
            "{\n"
            "  \"Z\": {\n"
            "    \"a\": 2,\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"type\": \"sse\",\n"
            "  \"url\": \"http://127.0.0.1:9/mcp\"\n"
            "}");
}

// Objects inside arrays are collapsed too; B, _ and a sort by their ASCII codes.
TEST(WriteTest, CollapseKeysSortsEveryObjectAndKeepsLastValues) {
  EXPECT_EQ(write_compact(collapse_keys(doc(R"({"b":{"y":1,"x":2,"y":3},"a":[{"k":1,"k":2}],"_":0,"B":0})"))),
            R"({"B":0,"_":0,"a":[{"k":2}],"b":{"x":2,"y":3}})");
  // Byte order, not a locale's: "é" sorts after every ASCII key.
  EXPECT_EQ(write_compact(collapse_keys(doc("{\"\xC3\xA9\":1,\"z\":2}"))), "{\"z\":2,\"\xC3\xA9\":1}");
}

TEST(WriteTest, StringsEscapeOnlyWhatJsonRequires) {
  EXPECT_EQ(write_compact(Value(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14))),
            R"("q\"b\\s/\b\f\n\r\t\u0001\u001f)"
            "\x7f\"");
  // The explicit length keeps the embedded NUL, at which a plain C string would end.
  EXPECT_EQ(write_compact(Value(std::string("nul\0x", 5))), R"("nul\u0000x")");
  const std::string utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(write_compact(Value(utf8)), "\"" + utf8 + "\"");
}

// A sequence cut short becomes one r, while each byte that cannot continue a valid sequence
// becomes its own; values, keys and sorted keys get the same result.
TEST(WriteTest, IllFormedUtf8IsReplacedNotThrown) {
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},               // overlong: no valid lead
      {"\xED\xA0\x80", r + r + r},       // an encoded surrogate
      {"\xF0\x9F\x98", r},               // a sequence cut short is one subpart
      {"\xF0\x9F\x98" "x", r + "x"},
      {"\xE2\x82\xAC\x80", "\xE2\x82\xAC" + r},
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
    EXPECT_EQ(write_compact(Value(in)), "\"" + want + "\"");
    Value obj = Value::object();
    obj[in] = 1;
    EXPECT_EQ(write_compact(obj), "{\"" + want + "\":1}");
    EXPECT_EQ(write_compact(to_sorted(obj)), "{\"" + want + "\":1}");
  }
}

TEST(WriteTest, NumbersInTheirShortestForm) {
  // Whole floats keep .0, plain notation holds from 1e-5 up to 1e15 with an exponent beyond that,
  // and NaN and infinity become null.
  const std::vector<std::pair<double, std::string>> floats = {
      {1.0, "1.0"},
      {-2.0, "-2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234567e20, "1.2345678901234567e20"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, want] : floats) EXPECT_EQ(write_compact(Value(d)), want) << d;
  EXPECT_EQ(write_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

TEST(WriteTest, WrittenFloatsReadBackToTheSameValue) {
  for (double d : {0.1, 1.0 / 3, 2.5e-300, 6.02214076e23, -1e100, 1e-5, 1e-6, 9007199254740993.0}) {
    auto back = parse(write_compact(Value(d)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(WriteTest, ValuesDeeperThanAnyParseAreWrittenWithoutRecursion) {
  // 200,000 wrappings make 200,001 arrays of two bytes each, 400,002 bytes, against parse's
  // default limit of 128 levels.
  Value v = Value::array();
  for (int i = 0; i < 200'000; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  const std::string text = write_compact(v);
  EXPECT_EQ(text.size(), 2u * 200'001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace selka::json
