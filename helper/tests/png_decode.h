#pragma once
// Test support: decodes a PNG with libpng, independently of our encoder.

#include <png.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vellmark::helper::test {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;    // from the header
  int colour_type = 0;  // from the header
  std::vector<std::uint8_t> rgba;  // width x height x 4
};

inline std::optional<DecodedPng> decode_png(std::span<const std::uint8_t> file) {
  if (file.size() < 33) return std::nullopt;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  DecodedPng out;
  out.width = image.width;
  out.height = image.height;
  out.bit_depth = file[24];  // IHDR follows the 8-byte signature and its chunk head
  out.colour_type = file[25];
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace vellmark::helper::test
