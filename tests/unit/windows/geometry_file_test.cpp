// The stored form of the main window's geometry.
#include <gtest/gtest.h>

#include <cmath>

#include "windows/main_window_geometry.hpp"

namespace selka::windows {
namespace {

// Fields come out with no spaces in the order width, height, x, y, and every number carries a
// fractional part, so 1080 is written 1080.0 and -12 is written -12.0.
TEST(GeometryFile, WrittenCompactInDeclaredOrderWithFractionalParts) {
  EXPECT_EQ(geometry_to_text({1080, 820, 0, 25}), R"({"width":1080.0,"height":820.0,"x":0.0,"y":25.0})");
  EXPECT_EQ(geometry_to_text({1200.5, 900, -12, 80}), R"({"width":1200.5,"height":900.0,"x":-12.0,"y":80.0})");
}

// Sums and quotients with long binary expansions must read back equal under ==, so the written
// text has to keep enough digits to rebuild each double exactly.
TEST(GeometryFile, RoundTripsEveryBit) {
  const Geometry odd{0.1 + 0.2, 1.0 / 3.0, -1e-9, 12345.678901234567};
  auto back = geometry_from_text(geometry_to_text(odd));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, odd);
}

// The object form accepts its fields in any order and ignores unknown ones, however nested; the
// array form takes width, height, x, y by position, and whitespace around either form is allowed.
TEST(GeometryFile, ReadsObjectAndArrayForms) {
  const Geometry want{1200, 900, 100, 80};
  for (std::string_view text : {R"({"width":1200,"height":900,"x":100,"y":80})",
                                R"({"y":80,"x":100,"height":900,"width":1200})",
                                R"({"width":1200,"height":900,"x":100,"y":80,"extra":[1,{"a":null}]})",
                                "[1200,900,100,80]", " [1200.0, 900.0, 100.0, 80.0] \n"}) {
    auto g = geometry_from_text(text);
    ASSERT_TRUE(g) << text << ": " << g.error();
    EXPECT_EQ(*g, want) << text;
  }
}

TEST(GeometryFile, RefusesMalformedRecordsWithTheirTexts) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: the JSON reader's own text
  };
  const Case cases[] = {
      {R"({"width":1,"width":2,"height":3,"x":4,"y":5})", "duplicate field `width`"},
      {R"({"x":1,"y":2})", "missing field `width`"},
      {R"({"width":1,"height":2,"y":4})", "missing field `x`"},
      {"[1,2,3]", "invalid length 3, expected struct Geometry with 4 elements"},
      {"[1,2,3,4,5]", ""},
      {R"({"width":"1200","height":900,"x":100,"y":80})", R"(invalid type: string "1200", expected f64)"},
      {R"({"width":null,"height":900,"x":100,"y":80})", "invalid type: null, expected f64"},
      {"true", "invalid type: boolean `true`, expected struct Geometry"},
      {R"({"width":1200,"height":900,"x":100,"y":80} x)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto g = geometry_from_text(c.text);
    ASSERT_FALSE(g) << c.text;
    // Cases with no expected text, such as five elements or trailing text after the object, only
    // have to fail.
    if (!c.error.empty()) {
      EXPECT_EQ(g.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace selka::windows
