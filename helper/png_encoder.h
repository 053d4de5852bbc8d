#pragma once
// PNG encoding of screen images, tuned for speed on screen content.
//
// Rows are handed over one at a time, so a captured frame is encoded
// straight from where the capture left it, without a second full-frame copy.
// Every row uses the Sub filter (on screen content it is as fast as None
// and much smaller), compressed by ScreenDeflate (helper/deflate.h), a
// single-pass deflate made for screen content: about twice as fast as
// zlib's fastest level on a desktop, and smaller.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vellmark::helper {

// Streams one RGBA image (8 bits per channel, not interlaced) into a
// complete PNG file in memory. Every buffer that held pixels is wiped when
// the encoder is destroyed.
class PngEncoder {
 public:
  // Starts a width x height image. Fails when width or height is 0 or above
  // 2^31 - 1 ("image width is zero", ...), or when memory runs out.
  static std::expected<PngEncoder, std::string> start(std::uint32_t width, std::uint32_t height);

  PngEncoder(PngEncoder&&) noexcept;
  PngEncoder& operator=(PngEncoder&&) = delete;
  ~PngEncoder();

  // The buffer for the next row, top row first: width x 4 bytes of red,
  // green, blue and alpha. Fill it, then call add_row.
  std::span<std::uint8_t> next_row();

  // Compresses the row written into next_row(). Fails with zlib's text, or
  // when every row has already been added.
  std::expected<void, std::string> add_row();

  // Compresses the next row given as width x 4 bytes of 32-bit BGRX pixels
  // (blue, green, red, unused), as an X server keeps them: stored as RGBA
  // with alpha 255, converted on the fly. Fails as add_row does.
  std::expected<void, std::string> add_bgrx_row(std::span<const std::uint8_t> bgrx);

  // After the last row: the complete file. Fails when rows are missing or
  // zlib fails. The encoder cannot be used afterwards.
  std::expected<std::vector<std::uint8_t>, std::string> finish();

 private:
  struct Stream;
  explicit PngEncoder(std::unique_ptr<Stream> stream);
  std::unique_ptr<Stream> stream_;
};

// Fills `rgba_row` (width x 4 bytes: red, green, blue, alpha) with row `y`.
using RowFiller = std::function<void(std::uint32_t y, std::span<std::uint8_t> rgba_row)>;

// The whole image at once through PngEncoder: rows are requested top row
// first, each exactly once; nothing is requested when start() refuses.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, const RowFiller& fill_row);

}  // namespace vellmark::helper
