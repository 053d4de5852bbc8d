#pragma once
// PNG encoding of screen images, tuned for speed on screen content.
//
// The image is handed over row by row, so a captured frame is encoded
// straight from where the capture left it, without a second full-frame copy.
// Filter "None" at zlib level 1 is both the fastest and, on typical screen
// content, about the smallest of libpng's settings.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace vellmark::helper {

// Fills `rgba_row` (width x 4 bytes: red, green, blue, alpha) with row `y`.
using RowFiller = std::function<void(std::uint32_t y, std::span<std::uint8_t> rgba_row)>;

// Encodes a width x height RGBA image (8 bits per channel, not interlaced)
// into a complete PNG file in memory; rows are requested top row first, each
// exactly once. The row buffer handed to `fill_row` is wiped before return.
// Fails with libpng's own error text when it refuses the image (for example
// a width or height of 0) or memory runs out.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, const RowFiller& fill_row);

}  // namespace vellmark::helper
