// PNG in and out of RGBA pixels, for page images and tray icon files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "page_services/services.hpp"

namespace selka::page_services {

// Larger images are refused before their pixels are allocated.
inline constexpr std::uint32_t kMaxImageSide = 8192;

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& image);

}  // namespace selka::page_services
