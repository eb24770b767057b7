#include <gtest/gtest.h>

#include "util/ascii.hpp"

namespace selka::util {
namespace {

// Only A-Z fold: the letters around them in the table, digits, punctuation
// and every byte of UTF-8 text stay as they are.
TEST(Ascii, LowerFoldsOnlyAsciiCapitals) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"HTTPS", "https"},
      {"Content-Type", "content-type"},
      {"@AZ[`az{", "@az[`az{"},
      {"0-9_+.%2E", "0-9_+.%2e"},
      {"\xC3\x84PFEL", "\xC3\x84pfel"},  // Ä stays: not ASCII
      {"\xC4\xB0I", "\xC4\xB0i"},        // dotted İ stays, I folds to i alone
      {std::string_view("A\0B", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(to_ascii_lower(c.in), c.out);
    EXPECT_TRUE(iequals_ascii(c.in, c.out));
  }
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('\xC3') == '\xC3');
}

TEST(Ascii, EqualsIgnoringAsciiCase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Authorization", "authorization", true},
      {"xn--", "XN--", true},
      {"%2e", "%2E", true},
      {"", "", true},
      {"host", "hosts", false},
      {"hosts", "host", false},
      {"@", "`", false},  // one apart from A and a: not a case pair
      {"[", "{", false},
      {"\xC3\xA4", "\xC3\x84", false},  // ä and Ä: beyond ASCII
      {"origin", "0rigin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal);
    EXPECT_EQ(iequals_ascii(c.b, c.a), c.equal);
  }
}

}  // namespace
}  // namespace selka::util
