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

// What a terminal acts on, or what reorders the text a terminal shows, is
// written out, never sent: C0 (NUL included), DEL, the C1 controls in their
// UTF-8 form and the bidirectional controls as <U+XXXX>, each byte outside
// well-formed UTF-8 as <0xXX> (an 8-bit terminal takes a lone 0x9B for CSI).
// Printable text and the characters next to each of those stay as they are.
TEST(Unicode, EscapesWhatATerminalWouldActOn) {
  using namespace std::string_literals;
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"\x1b]0;TITLE\x07\x1b[2J", "<U+001B>]0;TITLE<U+0007><U+001B>[2J"},
      {"a\0b\tc\nd\x1f"s, "a<U+0000>b<U+0009>c<U+000A>d<U+001F>"},
      {"\x7f \xc2\x80 \xc2\x9b" "2J \xc2\x9f", "<U+007F> <U+0080> <U+009B>2J <U+009F>"},
      {" ~ \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", " ~ \xc2\xa0 \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80"},
      // Lone and stray bytes, one form each: CSI of 8-bit terminals, a lead
      // without its follower, a byte no UTF-8 holds.
      {"\x9b" "2J \xc2 \xff", "<0x9B>2J <0xC2> <0xFF>"},
      // Ill-formed sequences, byte by byte: cut short, overlong, a
      // surrogate, past U+10FFFF; the character after them is whole.
      {"\xe2\x82" "a \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80\xc3\xa9",
       "<0xE2><0x82>a <0xC0><0xAF> <0xED><0xA0><0x80> <0xF4><0x90><0x80><0x80>\xc3\xa9"},
      // Every bidirectional control: the Arabic letter mark, LRM and RLM,
      // the embeddings and overrides, the isolates.
      {"\xd8\x9c \xe2\x80\x8e \xe2\x80\x8f", "<U+061C> <U+200E> <U+200F>"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "<U+202A><U+202B><U+202C><U+202D><U+202E>"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "<U+2066><U+2067><U+2068><U+2069>"},
      // A name that an override shows as "selka.json" reads in its order.
      {"/data/\xe2\x80\xaenosj.akles", "/data/<U+202E>nosj.akles"},
      // Their neighbours are text: ZWJ, U+202F, U+2065 (unassigned), U+206A,
      // ALM's neighbour U+061B, an Arabic letter and a Hebrew one.
      {"\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b \xd8\xa8 \xd7\x90",
       "\xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa \xd8\x9b \xd8\xa8 \xd7\x90"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_characters(c.in), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace selka::util
