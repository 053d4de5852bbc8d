#pragma once
// Test support: decodes a PNG with libpng, independently of our encoder,
// and inflates its image data once more with zlib's one-shot inflate, which
// refuses a wrong Adler-32 checksum outright.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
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

inline std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Whether the IDAT chunks together form one zlib stream that inflates to
// exactly `expected_size` bytes with a correct checksum.
inline bool idat_inflates_strictly(std::span<const std::uint8_t> file, std::size_t expected_size) {
  std::vector<std::uint8_t> idat;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = read_be32(&file[at]);
    if (file.size() - at - 12 < length) return false;
    if (std::equal(&file[at + 4], &file[at + 8], "IDAT")) {
      idat.insert(idat.end(), &file[at + 8], &file[at + 8] + length);
    }
    at += 12 + std::size_t{length};
  }
  std::vector<std::uint8_t> raw(expected_size + 1);  // one spare byte shows a stream that is too long
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, idat.data(), idat.size()) != Z_OK) return false;
  return raw_size == expected_size;
}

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
  const std::size_t filtered_size = std::size_t{image.height} * (1 + std::size_t{image.width} * 4);
  if (out.colour_type == 6 && out.bit_depth == 8 && !idat_inflates_strictly(file, filtered_size)) {
    png_image_free(&image);
    return std::nullopt;
  }
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace vellmark::helper::test
