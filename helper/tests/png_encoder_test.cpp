#include "helper/png_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "helper/tests/png_decode.h"

namespace vellmark::helper {
namespace {

TEST(PngEncoder, RowsComeBackExactlyAsRgbaWithTheirOrder) {
  constexpr std::uint32_t kWidth = 7;
  constexpr std::uint32_t kHeight = 5;
  std::vector<std::uint32_t> rows_asked;
  auto pixel = [](std::uint32_t x, std::uint32_t y, int channel) {
    return static_cast<std::uint8_t>(x * 31 + y * 17 + channel * 59);
  };
  auto png = encode_png_rgba(kWidth, kHeight, [&](std::uint32_t y, std::span<std::uint8_t> row) {
    rows_asked.push_back(y);
    ASSERT_EQ(row.size(), kWidth * 4);
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) row[x * 4 + c] = pixel(x, y, c);
    }
  });
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_EQ(rows_asked, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  auto decoded = test::decode_png(*png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, kWidth);
  EXPECT_EQ(decoded->height, kHeight);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->colour_type, 6);  // RGBA
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(decoded->rgba[(y * kWidth + x) * 4 + c], pixel(x, y, c)) << x << "," << y << "," << c;
      }
    }
  }
}

TEST(PngEncoder, BgrxRowsAreStoredAsOpaqueRgba) {
  // These widths reach every path of the row conversion: two pixels at a
  // time with one left over, and eight at a time with a tail.
  for (const std::uint32_t width : {1u, 2u, 3u, 6u, 9u, 10u, 17u, 33u}) {
    constexpr std::uint32_t kHeight = 3;
    auto byte = [](std::uint32_t i, std::uint32_t y) { return static_cast<std::uint8_t>(i * i * 7 + i * 37 + y * 101 + 7); };
    auto encoder = PngEncoder::start(width, kHeight);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    std::vector<std::uint8_t> bgrx(width * 4);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      // Not linear in i: channels of neighbours must differ by different amounts.
      for (std::uint32_t i = 0; i < bgrx.size(); ++i) bgrx[i] = byte(i, y);
      ASSERT_TRUE(encoder->add_bgrx_row(bgrx).has_value());
    }
    EXPECT_FALSE(encoder->add_bgrx_row(bgrx).has_value());  // one row too many
    auto png = encoder->finish();
    ASSERT_TRUE(png.has_value()) << png.error();
    auto decoded = test::decode_png(*png);
    ASSERT_TRUE(decoded.has_value());
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        auto in = [&](std::uint32_t c) { return byte(x * 4 + c, y); };
        const std::uint8_t want[4] = {in(2), in(1), in(0), 255};
        ASSERT_TRUE(std::equal(want, want + 4, &decoded->rgba[(y * width + x) * 4]))
            << "width " << width << ", pixel " << x << "," << y;
      }
    }
  }
}

// Noise does not compress, so the file spans several IDAT chunks and the
// checksum runs over long stretches of bytes of every value.
void expect_noise_round_trip(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
  std::uint32_t state = 0x2545f491u;
  for (auto& p : pixels) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    p = static_cast<std::uint8_t>(state >> 24);
  }
  auto png = encode_png_rgba(width, height, [&](std::uint32_t y, std::span<std::uint8_t> row) {
    std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(y * row.size()), row.size(), row.begin());
  });
  ASSERT_TRUE(png.has_value()) << png.error();
  EXPECT_GT(png->size(), pixels.size());  // stored, not compressed
  auto decoded = test::decode_png(*png);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, width);
  EXPECT_EQ(decoded->height, height);
  EXPECT_TRUE(decoded->rgba == pixels);
}

// The sizes give rows of many lengths modulo the checksum's 32-byte blocks,
// rows longer than the 128 KiB it sums between two reductions, and a file of
// many chunks. The decoder checks the chunk CRCs and the zlib checksum.
TEST(PngEncoder, NoisyImagesDecodeExactly) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{613, 411}, {40'000, 3}, {1, 97}, {9, 31}};
  for (const auto& [width, height] : sizes) {
    SCOPED_TRACE(::testing::Message() << width << "x" << height);
    expect_noise_round_trip(width, height);
  }
}

TEST(PngEncoder, EmptyImageIsRefusedBeforeAnyRowIsAsked) {
  const std::tuple<std::uint32_t, std::uint32_t, const char*> cases[] = {
      {0, 10, "image width is zero"}, {10, 0, "image height is zero"}, {0, 0, "image width is zero"}};
  for (const auto& [width, height, text] : cases) {
    bool asked = false;
    auto png = encode_png_rgba(width, height, [&](std::uint32_t, std::span<std::uint8_t>) { asked = true; });
    ASSERT_FALSE(png.has_value()) << width << "x" << height;
    EXPECT_EQ(png.error(), text);
    EXPECT_FALSE(asked);
  }
}

TEST(PngEncoder, MissingAndExtraRowsAreRefused) {
  auto short_of_rows = PngEncoder::start(3, 2);
  ASSERT_TRUE(short_of_rows.has_value());
  ASSERT_TRUE(short_of_rows->add_row().has_value());
  EXPECT_EQ(short_of_rows->finish().error(), "image has 1 of 2 rows");

  auto one_row = PngEncoder::start(3, 1);
  ASSERT_TRUE(one_row.has_value());
  ASSERT_TRUE(one_row->add_row().has_value());
  EXPECT_FALSE(one_row->add_row().has_value());
  EXPECT_TRUE(test::decode_png(one_row->finish().value()).has_value());
}

}  // namespace
}  // namespace vellmark::helper
