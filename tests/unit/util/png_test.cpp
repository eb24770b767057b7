#include "util/png.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace selka::util {
namespace {

TEST(Png, RoundTripKeepsEveryPixel) {
  RgbaImage image{{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 10, 20, 30, 40}, 2, 2};
  auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_png(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 2u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->rgba, image.rgba);
  std::vector<std::uint8_t> truncated(png->begin(), png->begin() + static_cast<std::ptrdiff_t>(png->size() / 2));
  EXPECT_FALSE(decode_png(truncated));
}

}  // namespace
}  // namespace selka::util
