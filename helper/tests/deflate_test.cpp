#include "helper/deflate.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vellmark::helper {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes compress(const Bytes& data, std::size_t repeat_distance, std::size_t piece) {
  Bytes out;
  ScreenDeflate deflater(repeat_distance, [&](std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  for (std::size_t at = 0; at < data.size(); at += piece) {
    deflater.write(std::span(data).subspan(at, std::min(piece, data.size() - at)));
  }
  deflater.finish();
  return out;
}

// zlib's inflate, as an independent reader of the stream; fails the test on
// any fault in it and on bytes after its end.
Bytes inflate_raw(const Bytes& stream, std::size_t expected_size) {
  Bytes out(expected_size + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int code = inflate(&z, Z_FINISH);
  EXPECT_EQ(code, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::uint32_t next_random(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

Bytes make(std::size_t size, const std::function<std::uint8_t(std::size_t, std::uint32_t&)>& byte) {
  Bytes data(size);
  std::uint32_t state = 0x9e3779b9u;
  for (std::size_t i = 0; i < size; ++i) data[i] = byte(i, state);
  return data;
}

// Byte k occurs fib(k + 1) times, shuffled: a Huffman tree of these counts
// is 23 deep, past deflate's 15 bits, so the code lengths must be limited.
Bytes skewed_bytes() {
  Bytes data;
  std::uint32_t a = 1, b = 1;
  for (int k = 0; k < 24; ++k, std::tie(a, b) = std::pair(b, a + b)) data.insert(data.end(), a, std::uint8_t(k * 11));
  std::uint32_t state = 12345;
  for (std::size_t i = data.size() - 1; i > 0; --i) std::swap(data[i], data[next_random(state) % (i + 1)]);
  return data;
}

TEST(ScreenDeflate, EveryKindOfInputInflatesBackWhateverThePieces) {
  struct Case {
    const char* name;
    Bytes data;
    std::size_t repeat_distance;
  };
  // Lengths around the minimum match, several blocks of 16 Ki symbols, and
  // more than the 128 KiB window, so that history slides under matches.
  const Case cases[] = {
      {"empty", {}, 0},
      {"one byte", {42}, 0},
      {"three bytes", {1, 1, 1}, 0},
      {"four equal bytes", {7, 7, 7, 7}, 0},
      {"five equal bytes", {7, 7, 7, 7, 7}, 0},
      {"noise", make(70000, [](std::size_t, std::uint32_t& s) { return std::uint8_t(next_random(s)); }), 0},
      {"zeros", Bytes(300000, 0), 0},
      {"four symbols", make(200000, [](std::size_t, std::uint32_t& s) { return std::uint8_t(next_random(s) % 4); }), 0},
      {"slow ramp", make(100000, [](std::size_t i, std::uint32_t&) { return std::uint8_t(i / 7); }), 0},
      {"rows repeating", make(400000, [](std::size_t i, std::uint32_t& s) {
         return (i % 1001) < 500 ? std::uint8_t((i % 1001) * 3) : std::uint8_t(next_random(s) % 3);
       }), 1001},
      {"repeat distance out of range", Bytes(5000, 9), 40000},
      {"skewed byte counts", skewed_bytes(), 0},
      {"distant repeats", make(250000, [](std::size_t i, std::uint32_t&) {
         return std::uint8_t((i % 32768) * 2654435761u >> 24);  // repeats exactly at the largest distance
       }), 0},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7681}, std::size_t{1} << 20}) {
      if (piece == 1 && c.data.size() > 100000) continue;  // byte by byte is slow and adds nothing there
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      const Bytes stream = compress(c.data, c.repeat_distance, piece);
      ASSERT_TRUE(inflate_raw(stream, c.data.size()) == c.data);
    }
  }
}

TEST(ScreenDeflate, NoiseGrowsByLittleAndRepeatsShrinkToAlmostNothing) {
  const Bytes noise = make(200000, [](std::size_t, std::uint32_t& s) { return std::uint8_t(next_random(s)); });
  EXPECT_LT(compress(noise, 0, 4096).size(), noise.size() + noise.size() / 100 + 1024);
  const Bytes flat(1 << 22, 0);
  EXPECT_LT(compress(flat, 0, 4096).size(), flat.size() / 200);
  // Rows that repeat the row above cost little more than the first one.
  const Bytes row = make(3001, [](std::size_t, std::uint32_t& s) { return std::uint8_t(next_random(s)); });
  Bytes rows;
  for (int i = 0; i < 50; ++i) rows.insert(rows.end(), row.begin(), row.end());
  EXPECT_LT(compress(rows, row.size(), row.size()).size(), row.size() + row.size() / 10 + 1024);
}

}  // namespace
}  // namespace vellmark::helper
