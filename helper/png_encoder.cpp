#include "helper/png_encoder.h"

#include <immintrin.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "crypto/random.h"
#include "helper/deflate.h"

namespace vellmark::helper {
namespace {

// Size of one IDAT chunk's data: few chunks, few reallocations.
constexpr std::size_t kChunkBytes = 64 * 1024;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint8_t kSubFilter = 1;
constexpr std::uint32_t kMaxDimension = 0x7fffffff;

// The zlib stream around the raw deflate stream of ScreenDeflate: its
// two-byte header and the Adler-32 trailer (computed with the vector unit).
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x01};  // deflate, 32 KiB window, fastest level
constexpr std::uint32_t kAdlerModulus = 65521;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

// Makes room for `needed` bytes in `out`. The file so far holds compressed
// pixels, so a buffer that is outgrown is wiped before it is released,
// rather than left to the vector's own reallocation.
void reserve_wiping(std::vector<std::uint8_t>& out, std::size_t needed) {
  if (needed <= out.capacity()) return;
  std::vector<std::uint8_t> larger;
  larger.reserve(std::max(needed, out.capacity() * 2));
  larger.assign(out.begin(), out.end());
  crypto::wipe(out);
  out.swap(larger);
}

void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5], std::span<const std::uint8_t> data) {
  reserve_wiping(out, out.size() + 12 + data.size());
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put_u32(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + start, out.size() - start)));
}

// The sum of the eight 32-bit lanes of `v`, or (wide) of its four 64-bit lanes.
__attribute__((target("avx2"))) std::uint64_t sum_lanes(__m256i v, bool wide) {
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  std::uint64_t total = 0;
  for (int i = 0; i < 8; i += wide ? 2 : 1) total += wide ? (std::uint64_t{lanes[i + 1]} << 32 | lanes[i]) : lanes[i];
  return total;
}

// Adler-32 over 32-byte blocks: per block, s1 grows by the byte sum and s2 by
// 32 x s1 plus the bytes weighted 32 down to 1. Sums are reduced modulo 65521
// every 4096 blocks, well before any lane can overflow.
__attribute__((target("avx2"))) std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p,
                                                            std::size_t n) {
  std::uint64_t s1 = adler & 0xffff;
  std::uint64_t s2 = adler >> 16;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                           14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (n >= 32) {
    const std::size_t blocks = std::min<std::size_t>(n / 32, 4096);
    __m256i sums = zero;      // byte sums of the blocks so far (4 x 64 bits)
    __m256i earlier = zero;   // for each block, the byte sums of the blocks before it
    __m256i weighted = zero;  // weighted byte sums (8 x 32 bits)
    for (std::size_t b = 0; b < blocks; ++b) {
      const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b * 32));
      earlier = _mm256_add_epi64(earlier, sums);
      sums = _mm256_add_epi64(sums, _mm256_sad_epu8(d, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(d, weights), ones));
    }
    s2 += 32 * blocks * s1 + 32 * sum_lanes(earlier, true) + sum_lanes(weighted, false);
    s1 += sum_lanes(sums, true);
    s1 %= kAdlerModulus;
    s2 %= kAdlerModulus;
    p += blocks * 32;
    n -= blocks * 32;
  }
  for (; n > 0; --n) {
    s1 += *p++;
    s2 += s1;
  }
  return static_cast<std::uint32_t>((s2 % kAdlerModulus) << 16 | (s1 % kAdlerModulus));
}

std::uint32_t adler32_update(std::uint32_t adler, const std::uint8_t* p, std::size_t n) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) return adler32_avx2(adler, p, n);
  return static_cast<std::uint32_t>(adler32_z(adler, p, n));
}

// Per-byte a - b (mod 256) of eight bytes at once, without borrows between bytes.
std::uint64_t bytewise_difference(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  return ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
}

// Two 32-bit BGRX pixels as RGBA with alpha 255.
std::uint64_t bgrx_to_rgba(std::uint64_t p) {
  constexpr std::uint64_t kOuter = 0x000000ff000000ffull;
  return ((p >> 16) & kOuter) | (p & 0x0000ff000000ff00ull) | ((p & kOuter) << 16) | 0xff000000ff000000ull;
}

// The Sub filter of a row of n bytes (whole pixels): each byte minus the
// byte one pixel (4 bytes) to its left, two pixels at a time. With
// `kFromBgrx` the source holds BGRX pixels, each converted to opaque RGBA on
// the way (the pixel to the left is converted again rather than kept).
template <bool kFromBgrx>
void sub_filter(const std::uint8_t* src, std::size_t n, std::uint8_t* out) {
  auto load = [](const std::uint8_t* at, std::size_t bytes) {
    std::uint64_t v = 0;
    std::memcpy(&v, at, bytes);
    return kFromBgrx ? bgrx_to_rgba(v) : v;
  };
  if (n < 4) return;
  const std::uint64_t first = load(src, 4);
  std::memcpy(out, &first, 4);
  std::size_t i = 4;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t d = bytewise_difference(load(src + i, 8), load(src + i - 4, 8));
    std::memcpy(out + i, &d, 8);
  }
  if (i < n) {  // one pixel left
    const std::uint64_t d = bytewise_difference(load(src + i, 4), load(src + i - 4, 4));
    std::memcpy(out + i, &d, 4);
  }
}

// sub_filter<true> eight pixels at a time: each pixel and its left
// neighbour are turned from BGRX into opaque RGBA by one shuffle, then
// subtracted byte by byte.
__attribute__((target("avx2"))) inline __m256i eight_bgrx_as_rgba(const std::uint8_t* at) {
  const __m256i to_rgba = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15,  //
                                           2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256i opaque = _mm256_set1_epi32(static_cast<int>(0xff000000u));
  return _mm256_or_si256(_mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), to_rgba),
                         opaque);
}

__attribute__((target("avx2"))) void sub_filter_bgrx_avx2(const std::uint8_t* src, std::size_t n,
                                                           std::uint8_t* out) {
  auto rgba = eight_bgrx_as_rgba;
  if (n < 4 + 32) {
    sub_filter<true>(src, n, out);
    return;
  }
  sub_filter<true>(src, 4, out);  // the first pixel has nothing to its left
  std::size_t i = 4;
  for (; i + 32 <= n; i += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_sub_epi8(rgba(src + i), rgba(src + i - 4)));
  }
  // The last pixels again, as a whole vector ending at the row's end.
  if (i < n) {
    const std::size_t last = n - 32;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + last), _mm256_sub_epi8(rgba(src + last), rgba(src + last - 4)));
  }
}

void sub_filter_bgrx(const std::uint8_t* src, std::size_t n, std::uint8_t* out) {
  static const bool has_avx2 = __builtin_cpu_supports("avx2");
  if (has_avx2) {
    sub_filter_bgrx_avx2(src, n, out);
  } else {
    sub_filter<true>(src, n, out);
  }
}

}  // namespace

struct PngEncoder::Stream {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t rows_added = 0;
  bool finished = false;
  std::uint32_t adler = 1;
  std::vector<std::uint8_t> row;       // the caller's RGBA row
  std::vector<std::uint8_t> filtered;  // filter type byte, then the filtered row
  std::vector<std::uint8_t> out;       // the file so far; out.size() - write_pos is free room
  std::size_t chunk_start = 0;         // where the open IDAT chunk's length field is
  std::size_t write_pos = 0;
  bool chunk_open = false;
  std::optional<ScreenDeflate> deflater;  // its output goes to put_idat

  ~Stream() {
    crypto::wipe(row);
    crypto::wipe(filtered);
    crypto::wipe(out);
  }

  void open_chunk() {
    out.resize(write_pos);
    reserve_wiping(out, write_pos + 8 + kChunkBytes);
    chunk_start = write_pos;
    const std::uint8_t head[8] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
    out.insert(out.end(), head, head + 8);
    write_pos = out.size();
    out.resize(write_pos + kChunkBytes);
    chunk_open = true;
  }

  void close_chunk() {
    const std::size_t length = write_pos - chunk_start - 8;
    out.resize(write_pos);
    reserve_wiping(out, write_pos + 4);
    for (int i = 0; i < 4; ++i) out[chunk_start + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    put_u32(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + chunk_start + 4, length + 4)));
    write_pos = out.size();
    chunk_open = false;
  }

  std::size_t room() const { return chunk_open ? out.size() - write_pos : 0; }

  // Filters the next row with `filter` (which writes the filtered bytes to
  // the pointer it is given), checksums and compresses it.
  template <typename Filter>
  std::expected<void, std::string> compress_row(const Filter& filter);

  void put_idat(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (room() == 0) {
        if (chunk_open) close_chunk();
        open_chunk();
      }
      const std::size_t n = std::min(bytes.size(), room());
      std::memcpy(out.data() + write_pos, bytes.data(), n);
      write_pos += n;
      bytes = bytes.subspan(n);
    }
  }

};

std::expected<PngEncoder, std::string> PngEncoder::start(std::uint32_t width, std::uint32_t height) {
  if (width == 0) return std::unexpected(std::string("image width is zero"));
  if (height == 0) return std::unexpected(std::string("image height is zero"));
  if (width > kMaxDimension) return std::unexpected(std::string("image width exceeds 2^31 - 1"));
  if (height > kMaxDimension) return std::unexpected(std::string("image height exceeds 2^31 - 1"));
  auto stream = std::make_unique<Stream>();
  stream->width = width;
  stream->height = height;
  try {
    stream->row.resize(std::size_t{width} * 4);
    stream->filtered.resize(std::size_t{width} * 4 + 1);
    // Screen content usually shrinks to well under a tenth of its size.
    stream->out.reserve(std::size_t{width} * height / 2 + kChunkBytes);
    // Rows repeat the row above: its distance is one filtered row.
    Stream* s = stream.get();
    stream->deflater.emplace(stream->filtered.size(), [s](std::span<const std::uint8_t> bytes) { s->put_idat(bytes); });
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }

  std::vector<std::uint8_t>& out = stream->out;  // reserved above: no allocation
  out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
  std::uint8_t header[13] = {};
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  header[8] = 8;  // bits per channel
  header[9] = 6;  // RGBA; compression, filter method and interlacing stay 0
  put_chunk(out, "IHDR", header);
  stream->write_pos = out.size();
  stream->put_idat(kZlibHeader);
  return PngEncoder(std::move(stream));
}

PngEncoder::PngEncoder(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
PngEncoder::PngEncoder(PngEncoder&&) noexcept = default;
PngEncoder::~PngEncoder() = default;

std::span<std::uint8_t> PngEncoder::next_row() { return stream_->row; }

std::expected<void, std::string> PngEncoder::add_row() {
  Stream& s = *stream_;
  if (s.finished || s.rows_added == s.height) return std::unexpected(std::string("more rows than the image height"));
  return s.compress_row([&](std::uint8_t* out) { sub_filter<false>(s.row.data(), s.row.size(), out); });
}

std::expected<void, std::string> PngEncoder::add_bgrx_row(std::span<const std::uint8_t> bgrx) {
  Stream& s = *stream_;
  if (s.finished || s.rows_added == s.height) return std::unexpected(std::string("more rows than the image height"));
  if (bgrx.size() != s.row.size()) return std::unexpected(std::string("row of the wrong length"));
  return s.compress_row([&](std::uint8_t* out) { sub_filter_bgrx(bgrx.data(), bgrx.size(), out); });
}

template <typename Filter>
std::expected<void, std::string> PngEncoder::Stream::compress_row(const Filter& filter) {
  try {
    // Filtered straight into the compressor's window when it fits there.
    const std::span<std::uint8_t> room = deflater->next_input(filtered.size());
    std::uint8_t* target = room.empty() ? filtered.data() : room.data();
    target[0] = kSubFilter;
    filter(target + 1);
    adler = adler32_update(adler, target, filtered.size());
    if (room.empty()) {
      deflater->write(filtered);
    } else {
      deflater->commit(filtered.size());
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  ++rows_added;
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> PngEncoder::finish() {
  Stream& s = *stream_;
  if (s.finished) return std::unexpected(std::string("image already finished"));
  if (s.rows_added != s.height) {
    return std::unexpected("image has " + std::to_string(s.rows_added) + " of " + std::to_string(s.height) + " rows");
  }
  s.finished = true;
  try {
    s.deflater->finish();
    const std::uint8_t trailer[4] = {static_cast<std::uint8_t>(s.adler >> 24), static_cast<std::uint8_t>(s.adler >> 16),
                                     static_cast<std::uint8_t>(s.adler >> 8), static_cast<std::uint8_t>(s.adler)};
    s.put_idat(trailer);
    s.close_chunk();
    put_chunk(s.out, "IEND", {});
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  return std::move(s.out);
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, const RowFiller& fill_row) {
  auto encoder = PngEncoder::start(width, height);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  for (std::uint32_t y = 0; y < height; ++y) {
    fill_row(y, encoder->next_row());
    if (auto added = encoder->add_row(); !added) return std::unexpected(std::move(added.error()));
  }
  return encoder->finish();
}

}  // namespace vellmark::helper
