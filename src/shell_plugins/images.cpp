// The image service: images made from RGBA pixels or PNG data, for tray
// icons and menu items, held by resource id.
#include <vector>

#include "shell_plugins/context.hpp"
#include "util/atomic_file.hpp"
#include "util/png.hpp"

namespace selka::shell_plugins {

namespace {

// A file read for an image larger than this is refused unread.
constexpr std::uintmax_t kMaxImageFileBytes = 64u * 1024 * 1024;

Answer add_image(Call& c, RgbaImage pixels) {
  std::lock_guard lock(c.state().m);
  return done(c.state().resources.add(c.window(), std::make_shared<Image>(Image{std::move(pixels)})));
}

Answer from_rgba(Call& c) {
  PLUGIN_TRY(width, c.arg<std::uint32_t>("width"));
  PLUGIN_TRY(height, c.arg<std::uint32_t>("height"));
  // Sides are checked before the pixel array is decoded, so an impossible size fails without
  // reading the data.
  if (width == 0 || height == 0 || width > util::kMaxImageSide || height > util::kMaxImageSide)
    return failed(
        fmt::format("an image is 1 to {} pixels on each side, not {}x{}", util::kMaxImageSide, width, height));
  PLUGIN_TRY(rgba, c.arg<std::vector<std::uint8_t>>("rgba"));
  // Widened before multiplying so that two 32-bit sides cannot overflow; a 2x3 image needs 2*3*4 =
  // 24 bytes.
  const std::size_t needed = static_cast<std::size_t>(width) * height * 4;
  if (rgba.size() != needed)
    return failed(fmt::format("the RGBA data holds {} bytes, but a {}x{} image needs {}", rgba.size(), width, height,
                              needed));
  return add_image(c, RgbaImage{std::move(rgba), width, height});
}

// PNG data as a raw byte body, or as the array `bytes`.
Answer from_bytes(Call& c) {
  std::vector<std::uint8_t> bytes;
  // A raw byte body wins over the "bytes" argument and is copied, leaving the call's body
  // untouched.
  if (c.call().bytes) {
    bytes = *c.call().bytes;
  } else {
    PLUGIN_TRY(given, c.arg<std::vector<std::uint8_t>>("bytes"));
    bytes = std::move(given);
  }
  PLUGIN_TRY(pixels, util::decode_png(bytes));
  return add_image(c, std::move(pixels));
}

// The file the page names, read on the blocking pool.
Answer from_path(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  // Only paths beginning with '/' are accepted, e.g. "img/a.png" is refused.
  if (path.empty() || path.front() != '/') return failed(c.bad_arg("path", "the path must be absolute"));
  std::error_code ec;
  // A filesystem error reports the same way as a missing file, since ec is only checked after
  // file_size.
  if (!std::filesystem::is_regular_file(path, ec)) return failed(fmt::format("no image file at `{}`", path));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return failed(fmt::format("cannot read `{}`: {}", path, ec.message()));
  // The size is checked before reading, so a huge file is never loaded into memory.
  if (size > kMaxImageFileBytes) return failed(fmt::format("the file `{}` is too large for an image", path));
  auto text = util::read_file(path);
  if (!text) return failed(fmt::format("cannot read `{}`", path));
  const std::vector<std::uint8_t> bytes(text->begin(), text->end());
  PLUGIN_TRY(pixels, util::decode_png(bytes));
  return add_image(c, std::move(pixels));
}

// The rid is looked up only in the calling window's table, so one page cannot use another page's
// images.
Result<std::shared_ptr<Image>> image_arg(Call& c) {
  auto rid = c.arg<std::uint32_t>("rid");
  if (!rid) return std::unexpected(rid.error());
  std::lock_guard lock(c.state().m);
  return c.state().resources.get_as<Image>(c.window(), *rid, "an image");
}

Answer rgba(Call& c) {
  PLUGIN_TRY(image, image_arg(c));
  return done(json::to_value(image->pixels.rgba));
}

Answer size(Call& c) {
  PLUGIN_TRY(image, image_arg(c));
  return done({{"width", image->pixels.width}, {"height", image->pixels.height}});
}

constexpr Operation kImageOperations[] = {
    {"image.from_rgba", Exec::Main, from_rgba},
    {"image.from_bytes", Exec::Main, from_bytes},
    {"image.from_path", Exec::Blocking, from_path},
    {"image.rgba", Exec::Main, rgba},
    {"image.size", Exec::Main, size},
};

}  // namespace

std::span<const Operation> image_operations() { return kImageOperations; }

}  // namespace selka::shell_plugins
