/*
 * Checks the JSON decoding layer: the text `describe` gives each kind of value, the fixed wording
 * of the error builders, and `decode<T>` for integers of each width and sign, doubles, booleans,
 * strings, optionals and vectors. Each table row is parsed, decoded into the type named by its
 * key, and then written back compactly, so a passing row pins either the round-tripped value or
 * the exact error text. Integer type names come from width and sign.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace selka::json {
namespace {

// Integers are shown as written, up to the u64 maximum. Floating values always carry a decimal
// point and never an exponent, so 1e3 shows as 1000.0 and 1e-7 as 0.0000001. "-0" parses as
// floating. A number one past the u64 maximum also parses as floating and prints as
// 18446744073709552000.0. Sequences and maps are named without their contents.
TEST(DescribeTest, NamesEachKindOfValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"1.0", "floating point `1.0`"},
      {"1e3", "floating point `1000.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.1", "floating point `0.1`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {R"("x")", R"(string "x")"},
      {R"("")", R"(string "")"},
      {"[1]", "sequence"},
      {"{}", "map"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(describe(*v), want) << text;
  }
}

// Each builder adds a fixed lead-in to the described value or count, followed by ", expected " and
// the given phrase.
TEST(DescribeTest, ErrorForms) {
  EXPECT_EQ(invalid_type(Value(nullptr), "a string"), "invalid type: null, expected a string");
  EXPECT_EQ(invalid_value(Value(-1), "u64"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(invalid_length(2, "struct P with 3 elements"), "invalid length 2, expected struct P with 3 elements");
  EXPECT_EQ(missing_field("session_id"), "missing field `session_id`");
  EXPECT_EQ(duplicate_field("session_id"), "duplicate field `session_id`");
}

// One row: a document, how to decode it, and the result written back or the error.
struct DecodeCase {
  // The key used to pick a decoder from `run`'s table.
  std::string type;
  std::string text;
  // Either "ok " followed by the value written back, or the decode error text; a document that
  // fails to parse would give "parse: " and the error.
  std::string want;
};

template <class T>
std::string decode_text(std::string_view text) {
  auto v = parse(text);
  if (!v) return "parse: " + v.error();
  auto d = decode<T>(*v);
  if (!d) return d.error();
  return "ok " + write_compact(to_value(*d));
}

std::string run(const DecodeCase& c) {
  // Built once. `at` throws on a type name missing from the table, so a misspelled row fails
  // loudly instead of passing.
  static const std::map<std::string, std::function<std::string(std::string_view)>> by_type = {
      {"u8", decode_text<std::uint8_t>},       {"u16", decode_text<std::uint16_t>},
      {"u64", decode_text<std::uint64_t>},     {"i32", decode_text<std::int32_t>},
      {"i64", decode_text<std::int64_t>},      {"f64", decode_text<double>},
      {"bool", decode_text<bool>},             {"string", decode_text<std::string>},
      {"opt u16", decode_text<std::optional<std::uint16_t>>},
      {"vec string", decode_text<std::vector<std::string>>},
  };
  return by_type.at(c.type)(c.text);
}

// An out-of-range integer is a value error, while a float for an integer type is a type error even
// when it is integral, such as 1.0. A number past u64 is parsed as floating, so u64 reports a type
// error. f64 widens integers, writing 5 back as 5.0. An optional passes null through, and an inner
// error names the inner type. A vector element's error is returned as it is, without its position.
TEST(DecoderTest, ValuesAndMismatches) {
  const std::vector<DecodeCase> cases = {
      {"u16", "65535", "ok 65535"},
      {"u16", "0", "ok 0"},
      {"u16", "65536", "invalid value: integer `65536`, expected u16"},
      {"u16", "-1", "invalid value: integer `-1`, expected u16"},
      {"u16", "1.0", "invalid type: floating point `1.0`, expected u16"},
      {"u16", R"("x")", R"(invalid type: string "x", expected u16)"},
      {"u16", "null", "invalid type: null, expected u16"},
      {"u16", "true", "invalid type: boolean `true`, expected u16"},
      {"u16", "[]", "invalid type: sequence, expected u16"},
      {"u8", "256", "invalid value: integer `256`, expected u8"},
      {"u64", "18446744073709551615", "ok 18446744073709551615"},
      {"u64", "18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"u64", "-1", "invalid value: integer `-1`, expected u64"},
      {"u64", "5.0", "invalid type: floating point `5.0`, expected u64"},
      {"u64", R"("12")", R"(invalid type: string "12", expected u64)"},
      {"i32", "-2147483648", "ok -2147483648"},
      {"i32", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
      {"i32", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"i64", "-9223372036854775808", "ok -9223372036854775808"},
      {"i64", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"f64", "5", "ok 5.0"},
      {"f64", "-2", "ok -2.0"},
      {"f64", "2.5", "ok 2.5"},
      {"f64", R"("x")", R"(invalid type: string "x", expected f64)"},
      {"bool", "false", "ok false"},
      {"bool", "0", "invalid type: integer `0`, expected a boolean"},
      {"string", R"("")", R"(ok "")"},
      {"string", "null", "invalid type: null, expected a string"},
      {"string", "{}", "invalid type: map, expected a string"},
      {"opt u16", "null", "ok null"},
      {"opt u16", "7", "ok 7"},
      {"opt u16", "-7", "invalid value: integer `-7`, expected u16"},
      {"vec string", R"(["a","b"])", R"(ok ["a","b"])"},
      {"vec string", R"(["a",1])", "invalid type: integer `1`, expected a string"},
      {"vec string", "{}", "invalid type: map, expected a sequence"},
      {"vec string", "null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c), c.want) << c.type << " from " << c.text;
}

TEST(DecoderTest, IntegersBuiltInCodeDecodeBySignNotStorage) {
  // Value(5) is held as a signed integer; it is still a valid u16.
  EXPECT_EQ(decode<std::uint16_t>(Value(5)).value(), 5);
  EXPECT_EQ(decode<std::uint16_t>(Value(-5)).error(), "invalid value: integer `-5`, expected u16");
  // An unsigned 7 converts to i32 because it fits; decoding checks the range, not how the value
  // was stored.
  EXPECT_EQ(decode<std::int32_t>(Value(std::uint64_t{7})).value(), 7);
}

// The names are built from the sign and the bit width. unsigned long long and long long are 64
// bits wide here, so they share u64 and i64 with the fixed-width types.
TEST(DecoderTest, IntegerNamesFollowWidthAndSign) {
  EXPECT_EQ(Decoder<std::uint8_t>::expected(), "u8");
  EXPECT_EQ(Decoder<std::int8_t>::expected(), "i8");
  EXPECT_EQ(Decoder<std::int16_t>::expected(), "i16");
  EXPECT_EQ(Decoder<std::uint32_t>::expected(), "u32");
  EXPECT_EQ(Decoder<unsigned long long>::expected(), "u64");
  EXPECT_EQ(Decoder<long long>::expected(), "i64");
}

}  // namespace
}  // namespace selka::json
