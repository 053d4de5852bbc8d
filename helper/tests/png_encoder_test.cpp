#include "helper/png_encoder.h"

#include <gtest/gtest.h>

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

TEST(PngEncoder, EmptyImageIsRefusedWithLibpngsText) {
  for (auto [width, height] : {std::pair{0u, 10u}, std::pair{10u, 0u}, std::pair{0u, 0u}}) {
    bool asked = false;
    auto png = encode_png_rgba(width, height, [&](std::uint32_t, std::span<std::uint8_t>) { asked = true; });
    ASSERT_FALSE(png.has_value()) << width << "x" << height;
    EXPECT_NE(png.error().find("IHDR"), std::string::npos) << png.error();
    EXPECT_FALSE(asked);
  }
}

}  // namespace
}  // namespace vellmark::helper
