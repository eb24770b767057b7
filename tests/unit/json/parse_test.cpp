/*
 * Runs parse over a table of texts, each paired with the compact rewrite of its value or the exact
 * error message, then checks repeated keys, number kinds, the nesting limit and the size limit on
 * their own. Error messages end in a one-based line and column, so each case also fixes where the
 * parser stops.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace selka::json {
namespace {

// One table row: ok picks whether result is compared with the rewritten value or with the error
// string.
struct ParseCase {
  std::string text;
  std::string result;  // compact form of the value, or the error text
  bool ok;
};
void PrintTo(const ParseCase& c, std::ostream* os) { *os << testing::PrintToString(c.text); }

class ParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, GivesValueOrError) {
  const auto& c = GetParam();
  auto v = parse(c.text);
  if (c.ok) {
    // A streamed message is evaluated only when its assertion fails, so error() and *v are each
    // read only in the state where they exist.
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(write_compact(*v), c.result);
  } else {
    ASSERT_FALSE(v.has_value()) << write_compact(*v);
    EXPECT_EQ(v.error(), c.result);
  }
}

// Columns count bytes from one and restart after a newline, and empty input reports column 0.
// Whole numbers keep their exact value from the signed minimum up to the unsigned maximum; one
// step past either becomes a double, written with an exponent.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseTable,
    testing::Values(
        ParseCase{R"({"a":1,"a":2})", R"({"a":1,"a":2})", true},
        ParseCase{R"({"b":{"x":1,"x":[]},"a":0})", R"({"b":{"x":1,"x":[]},"a":0})", true},
        ParseCase{" [ 1 , \"x\" , null , true , {} ] \n", R"([1,"x",null,true,{}])", true},
        ParseCase{"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", true},
        ParseCase{R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\"", true},
        ParseCase{"18446744073709551615", "18446744073709551615", true},
        ParseCase{"-9223372036854775808", "-9223372036854775808", true},
        // Whole numbers beyond 64 bits, fractions, exponents and -0 are floating point.
        ParseCase{"18446744073709551616", "1.8446744073709552e19", true},
        ParseCase{"-9223372036854775809", "-9.223372036854776e18", true},
        ParseCase{"5.0", "5.0", true},
        ParseCase{"1e3", "1000.0", true},
        ParseCase{"-0", "-0.0", true},
        ParseCase{"1 2", "trailing characters at line 1 column 3", false},
        ParseCase{"[1] x", "trailing characters at line 1 column 5", false},
        ParseCase{"{}\n  {}", "trailing characters at line 2 column 3", false},
        ParseCase{"\"a\xFF\"", "invalid UTF-8 in string at line 1 column 3", false},
        ParseCase{"{\"\xC3\x28\":1}", "invalid UTF-8 in string at line 1 column 4", false},
        // A surrogate written as UTF-8 bytes, and an overlong slash.
        ParseCase{"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 3", false},
        ParseCase{"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2", false},
        ParseCase{"\xEF\xBB\xBF{}", "expected value at line 1 column 1", false},
        ParseCase{"", "unexpected end of input at line 1 column 0", false},
        ParseCase{"[1,", "unexpected end of input at line 1 column 3", false},
        ParseCase{"1e400", "number out of range at line 1 column 5", false},
        ParseCase{"[1,]", "syntax error: unexpected ']'; expected '[', '{', or a literal at line 1 column 4", false},
        ParseCase{"{'a':1}", "syntax error: invalid literal; last read: '{''; expected string literal at line 1 column 2", false}));

// size() counts three pairs, so a repeated key neither replaces nor merges with the first, and
// iteration meets k, other, k.
TEST(ParseTest, RepeatedKeysStayAsSeparatePairsInTextOrder) {
  auto v = parse(R"({"k":"first","other":0,"k":"second"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->size(), 3u);
  std::vector<std::string> keys, values;
  for (auto it = v->begin(); it != v->end(); ++it) {
    keys.push_back(it.key());
    values.push_back(write_compact(it.value()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"k", "other", "k"}));
  EXPECT_EQ(values, (std::vector<std::string>{"\"first\"", "0", "\"second\""}));
}

// -0 comes back as a double, not an integer, and keeps its sign bit.
TEST(ParseTest, NumberKinds) {
  EXPECT_TRUE(parse("0")->is_number_unsigned());
  EXPECT_TRUE(parse("-1")->is_number_integer());
  EXPECT_FALSE(parse("-1")->is_number_unsigned());
  EXPECT_TRUE(parse("5.0")->is_number_float());
  EXPECT_TRUE(parse("1e3")->is_number_float());
  auto neg_zero = parse("-0");
  ASSERT_TRUE(neg_zero->is_number_float());
  EXPECT_TRUE(std::signbit(neg_zero->get<double>()));
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"a\":";
  s += "0";
  return s + std::string(depth, '}');
}

// The container past the limit fails at its opening byte: the 129th [ is column 129, and the 129th
// { follows 128 five-byte prefixes, so it is column 641. Brackets inside a string do not count, so
// with a limit of 2 the third real bracket, column 9, fails; a limit of 0 refuses any container
// but still takes a scalar.
TEST(ParseDepthTest, LimitIsTheNumberOfNestedContainers) {
  EXPECT_TRUE(parse(nested_arrays(128)).has_value());
  EXPECT_TRUE(parse(nested_objects(128)).has_value());
  EXPECT_EQ(parse(nested_arrays(129)).error(), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse(nested_objects(129)).error(), "recursion limit exceeded at line 1 column 641");
  EXPECT_EQ(parse("[\"[[[\",[[1]]]", ParseLimits{.max_depth = 2}).error(),
            "recursion limit exceeded at line 1 column 9");
  EXPECT_EQ(parse("{}", ParseLimits{.max_depth = 0}).error(), "recursion limit exceeded at line 1 column 1");
  EXPECT_TRUE(parse("7", ParseLimits{.max_depth = 0}).has_value());
}

// The same column 129 whether or not the brackets close shows the parser stops at the first
// container past the limit; the 2,000,000-byte text stays under the 4 MiB limit, so depth, not
// size, is what fails.
TEST(ParseDepthTest, MillionDeepInputIsRefusedWithoutBuildingIt) {
  for (const std::string& text : {std::string(1'000'000, '['), nested_arrays(1'000'000)}) {
    auto v = parse(text, ParseLimits{.max_depth = 128, .max_bytes = 4u * 1024 * 1024});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error(), "recursion limit exceeded at line 1 column 129");
  }
  std::string objects;
  for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error(), "recursion limit exceeded at line 1 column 641");
}

// The size limit is inclusive: nine bytes pass a limit of 9, and ten are refused by their length
// before any syntax is read.
TEST(ParseSizeTest, LargerThanTheLimitIsRefusedBeforeParsing) {
  EXPECT_TRUE(parse("[1,2,3,4]", ParseLimits{.max_bytes = 9}).has_value());
  EXPECT_EQ(parse("[1,2,3,45]", ParseLimits{.max_bytes = 9}).error(),
            "input of 10 bytes is larger than the limit of 9 bytes");
}

}  // namespace
}  // namespace selka::json
