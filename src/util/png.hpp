// PNG in and out of RGBA pixels: the page's images and tray icon files, and
// the program's own window icon, which the configuration decodes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace selka::util {

// Pixels of an image, RGBA, 8 bits per channel, rows top to bottom.
struct RgbaImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Larger images are refused before their pixels are allocated.
inline constexpr std::uint32_t kMaxImageSide = 8192;

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace selka::util
