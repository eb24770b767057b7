#include "util/unicode.hpp"

#include <gtest/gtest.h>

namespace selka::util {
namespace {

TEST(Unicode, TrimsEveryUnicodeWhiteSpaceAtBothEnds) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"  acme \t\n", "acme"},
      {"\xC2\xA0" "acme" "\xE3\x80\x80", "acme"},                 // NBSP, ideographic space
      {"\xE2\x80\xA8\xE2\x80\x83 a b \xE2\x80\x89\xC2\x85", "a b"},  // LS, em space / thin space, NEL
      {"\x0B\x0C\x1C acme", "\x1C acme"},  // VT and FF are white space, U+001C is not
      {"\xE2\x80\x8B" "acme", "\xE2\x80\x8B" "acme"},  // zero width space is not white space
      {" \xFF acme ", "\xFF acme"},                     // ill-formed bytes are content
      {" \t ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << c.in;
}

TEST(Unicode, LowerCasesWithFullMappings) {
  EXPECT_EQ(to_lower_unicode("HTTPS://ACME.Example"), "https://acme.example");
  EXPECT_EQ(to_lower_unicode("\xC3\x84" "BC"), "\xC3\xA4" "bc");             // Ä
  EXPECT_EQ(to_lower_unicode("\xC4\xB0"), "i\xCC\x87");                       // İ -> i + combining dot
  EXPECT_EQ(to_lower_unicode("\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCF\x82");       // ΟΣ -> ος (final sigma)
  EXPECT_EQ(to_lower_unicode("\xE2\x84\xAA"), "k");                           // Kelvin sign
}

TEST(Unicode, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
}

// What a terminal acts on is shown, never sent: C0 (NUL included), DEL and
// the C1 controls in their UTF-8 form; printable text, the characters next
// to them and ill-formed bytes stay as they are.
TEST(Unicode, EscapesEveryControlCharacter) {
  using namespace std::string_literals;
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"\x1b]0;TITLE\x07\x1b[2J", "<U+001B>]0;TITLE<U+0007><U+001B>[2J"},
      {"a\0b\tc\nd\x1f"s, "a<U+0000>b<U+0009>c<U+000A>d<U+001F>"},
      {"\x7f \xc2\x80 \xc2\x9b" "2J \xc2\x9f", "<U+007F> <U+0080> <U+009B>2J <U+009F>"},
      {" ~ \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", " ~ \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      {"\x9b \xc2 \xff", "\x9b \xc2 \xff"},  // not UTF-8: no character to name
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace selka::util
