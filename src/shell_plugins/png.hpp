// PNG in and out of RGBA pixels, for page images and tray icon files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "shell_plugins/shell_plugins.hpp"

namespace selka::shell_plugins {

// Larger images are refused before their pixels are allocated.
inline constexpr std::uint32_t kMaxImageSide = 8192;

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace selka::shell_plugins
