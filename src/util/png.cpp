/*
 * Converts between PNG bytes and 8-bit RGBA pixels with libpng's simplified png_image API, in
 * memory only. Decoding reads the header first and checks its size against kMaxImageSide before
 * any pixel buffer is allocated. Encoding calls the writer twice: once to learn the size, then
 * into a buffer of that size.
 */
#include "util/png.hpp"

#include <png.h>

#include <cstring>

namespace selka::util {

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return std::unexpected("not a PNG image: " + std::string(image.message));
  // Only the header has been read at this point, so an empty or oversized image costs nothing.
  // png_image_free releases what begin_read set up, because finish_read will not run to release
  // it.
  if (image.width == 0 || image.height == 0 || image.width > kMaxImageSide || image.height > kMaxImageSide) {
    png_image_free(&image);
    return std::unexpected("the image is " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " pixels; at most " + std::to_string(kMaxImageSide) + " on each side are accepted");
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE uses the format just set, so rows are packed at 4 bytes per pixel: a 100x50
  // image needs 20000 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
    return std::unexpected("a broken PNG image: " + std::string(image.message));
  return out;
}

Result<std::vector<std::uint8_t>> encode_png(const RgbaImage& source) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = source.width;
  image.height = source.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With a null buffer, this call only stores the needed byte count in size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, source.rgba.data(), 0, nullptr))
    return std::unexpected("cannot write the image as PNG: " + std::string(image.message));
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, source.rgba.data(), 0, nullptr))
    return std::unexpected("cannot write the image as PNG: " + std::string(image.message));
  // The second call updates size to the bytes actually written, and the vector is trimmed to that
  // count.
  out.resize(size);
  return out;
}

}  // namespace selka::util
