#include "helper/deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "crypto/random.h"

namespace vellmark::helper {
namespace {

constexpr std::size_t kMaxDistance = 32768;
constexpr std::size_t kMinMatch = 4;  // shorter repeats stay literals
constexpr std::size_t kMaxMatch = 258;
// Bytes held back until more data comes (or the stream ends), so that a
// match can run on into the next piece.
constexpr std::size_t kLookahead = kMaxMatch + 8;
// History (32 KiB) plus room for new data; the buffer slides when full.
constexpr std::size_t kBufferBytes = 4 * kMaxDistance;
constexpr int kHashBits = 15;
constexpr int kWays = 1;  // positions kept per hash bucket, newest first
// Inside a match no longer than this, every position enters the table too,
// so that repeated glyphs and icon rows are found again.
constexpr std::size_t kMaxInsert = 8;
constexpr std::size_t kBlockSymbols = 16384;
// A block's worst case: 6 bytes a symbol (a match with the longest codes and
// extra bits), plus its header.
constexpr std::size_t kOutBytes = kBlockSymbols * 6 + 1024;

constexpr int kLitLenCodes = 286;
constexpr int kDistCodes = 30;
constexpr int kCodeLengthCodes = 19;
constexpr int kEndOfBlock = 256;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                         1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which the code-length code's lengths are sent.
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                              11, 4,  12, 3, 13, 2, 14, 1, 15};

struct CodeTables {
  std::uint8_t length_code[kMaxMatch + 1] = {};  // match length -> index into kLengthBase
  // distance - 1 below 256 -> code; above, 256 + ((distance - 1) >> 7) -> code
  std::uint8_t distance_code[512] = {};
};

constexpr CodeTables make_code_tables() {
  CodeTables t;
  for (int c = 0; c < 29; ++c) {
    const int top = c == 28 ? 258 : kLengthBase[c] + (1 << kLengthExtra[c]) - 1;
    for (int len = kLengthBase[c]; len <= top; ++len) t.length_code[len] = static_cast<std::uint8_t>(c);
  }
  for (int c = 0; c < 30; ++c) {
    for (int d = kDistBase[c]; d < kDistBase[c] + (1 << kDistExtra[c]); ++d) {
      if (d - 1 < 256) {
        t.distance_code[d - 1] = static_cast<std::uint8_t>(c);
      } else {
        t.distance_code[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(c);
      }
    }
  }
  return t;
}
constexpr CodeTables kCodes = make_code_tables();

int distance_code(std::size_t distance) {
  return distance <= 256 ? kCodes.distance_code[distance - 1] : kCodes.distance_code[256 + ((distance - 1) >> 7)];
}

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// How many bytes from `a` equal those from `b`, knowing the first 4 do, at most `limit`.
std::size_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::size_t limit) {
  std::size_t len = kMinMatch;
  while (len + 8 <= limit) {
    const std::uint64_t differ = load64(a + len) ^ load64(b + len);
    if (differ != 0) return len + static_cast<std::size_t>(__builtin_ctzll(differ)) / 8;
    len += 8;
  }
  while (len < limit && a[len] == b[len]) ++len;
  return len;
}

// Huffman code lengths of at most `max_bits` for the `n` frequencies; 0 for
// symbols that do not occur. At least two symbols must occur, so that the
// code is complete. When the tree comes out too deep, the frequencies are
// flattened (halved, kept above zero) and the tree is built again.
void huffman_lengths(const std::uint32_t* frequencies, int n, int max_bits, std::uint8_t* lengths) {
  std::array<std::uint32_t, kLitLenCodes> weight{};
  std::array<std::uint16_t, kLitLenCodes> symbol{};
  int count = 0;
  for (int s = 0; s < n; ++s) {
    lengths[s] = 0;
    if (frequencies[s] != 0) {
      weight[count] = frequencies[s];
      symbol[count++] = static_cast<std::uint16_t>(s);
    }
  }
  std::array<std::uint64_t, 2 * kLitLenCodes> node{};  // weight, for leaves then inner nodes
  std::array<std::int16_t, 2 * kLitLenCodes> parent{};
  std::array<std::uint8_t, 2 * kLitLenCodes> depth{};
  std::array<int, kLitLenCodes> order{};
  for (;;) {
    for (int i = 0; i < count; ++i) order[i] = i;
    std::sort(order.begin(), order.begin() + count,
              [&](int a, int b) { return weight[a] != weight[b] ? weight[a] < weight[b] : a < b; });
    for (int i = 0; i < count; ++i) node[i] = weight[order[i]];
    // Two queues: the sorted leaves, and the inner nodes, which are made in
    // order of weight.
    int leaf = 0;
    int inner = count;
    int next = count;
    auto take_smallest = [&] {
      if (leaf < count && (inner >= next || node[leaf] <= node[inner])) return leaf++;
      return inner++;
    };
    while (next < 2 * count - 1) {
      const int a = take_smallest();
      const int b = take_smallest();
      node[next] = node[a] + node[b];
      parent[a] = parent[b] = static_cast<std::int16_t>(next);
      ++next;
    }
    const int root = 2 * count - 2;
    depth[root] = 0;
    int deepest = 0;
    for (int i = root - 1; i >= 0; --i) {
      depth[i] = static_cast<std::uint8_t>(depth[parent[i]] + 1);
      if (i < count) deepest = std::max<int>(deepest, depth[i]);
    }
    if (deepest <= max_bits) {
      for (int i = 0; i < count; ++i) lengths[symbol[order[i]]] = depth[i];
      return;
    }
    for (int i = 0; i < count; ++i) weight[i] = (weight[i] >> 1) | 1;
  }
}

// Canonical codes (RFC 1951, 3.2.2) for `lengths`, bit-reversed, since the
// stream is written from the least significant bit.
void canonical_codes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
  std::uint16_t count[16] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  std::uint16_t next[16] = {};
  std::uint16_t code = 0;
  for (int bits = 1; bits < 16; ++bits) {
    code = static_cast<std::uint16_t>((code + count[bits - 1]) << 1);
    next[bits] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int len = lengths[s];
    if (len == 0) continue;
    std::uint16_t c = next[len]++;
    std::uint16_t reversed = 0;
    for (int i = 0; i < len; ++i, c >>= 1) reversed = static_cast<std::uint16_t>((reversed << 1) | (c & 1));
    codes[s] = reversed;
  }
}

// Gives a second symbol a frequency when fewer than two occur: a Huffman
// code of one symbol would not be complete, which inflaters refuse.
void ensure_two_symbols(std::uint32_t* frequencies, int n) {
  int used = 0;
  for (int s = 0; s < n; ++s) used += frequencies[s] != 0 ? 1 : 0;
  for (int s = 0; s < n && used < 2; ++s) {
    if (frequencies[s] == 0) {
      frequencies[s] = 1;
      ++used;
    }
  }
}

// A symbol of the block: a literal byte, or a match (bit 31) of length - 3
// (bits 0-7) at distance - 1 (bits 8-22).
constexpr std::uint32_t kMatchFlag = 1u << 31;

}  // namespace

struct ScreenDeflate::State {
  State(std::size_t repeat, Sink s)
      : repeat_distance(repeat >= 1 && repeat <= kMaxDistance ? repeat : 0),
        sink(std::move(s)),
        window(std::make_unique_for_overwrite<std::uint8_t[]>(kBufferBytes)),
        table(std::make_unique<std::uint32_t[]>(std::size_t{kWays} << kHashBits)),
        symbols(std::make_unique_for_overwrite<std::uint32_t[]>(kBlockSymbols)),
        out(std::make_unique_for_overwrite<std::uint8_t[]>(kOutBytes)) {}

  ~State() {
    crypto::wipe(std::span<std::uint8_t>(window.get(), kBufferBytes));
    crypto::wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(symbols.get()),
                                         kBlockSymbols * sizeof(std::uint32_t)));
    crypto::wipe(std::span<std::uint8_t>(out.get(), kOutBytes));
  }

  const std::size_t repeat_distance;
  const Sink sink;
  std::unique_ptr<std::uint8_t[]> window;  // the stream from `base` on
  std::unique_ptr<std::uint32_t[]> table;  // hash -> kWays positions (mod 2^32)
  std::unique_ptr<std::uint32_t[]> symbols;
  std::unique_ptr<std::uint8_t[]> out;
  std::size_t base = 0;  // stream position of window[0]
  std::size_t pos = 0;   // next window byte to compress
  std::size_t end = 0;   // window bytes held
  std::size_t symbol_count = 0;
  std::uint32_t lit_freq[kLitLenCodes] = {};
  std::uint32_t dist_freq[kDistCodes] = {};
  std::uint64_t bits = 0;
  int bit_count = 0;
  std::size_t out_len = 0;
  bool finished = false;

  void put(std::uint32_t value, int n) {
    bits |= std::uint64_t{value} << bit_count;
    bit_count += n;
    if (bit_count >= 32) {
      const auto low = static_cast<std::uint32_t>(bits);
      std::memcpy(out.get() + out_len, &low, 4);
      out_len += 4;
      bits >>= 32;
      bit_count -= 32;
    }
  }

  void align_to_byte() {
    while (bit_count > 0) {
      out[out_len++] = static_cast<std::uint8_t>(bits);
      bits >>= 8;
      bit_count = std::max(bit_count - 8, 0);
    }
    bits = 0;
  }

  void literal(std::uint8_t byte) {
    symbols[symbol_count++] = byte;
    ++lit_freq[byte];
    if (symbol_count == kBlockSymbols) write_block(false);
  }

  void match(std::size_t length, std::size_t distance) {
    symbols[symbol_count++] = kMatchFlag | static_cast<std::uint32_t>(length - 3) |
                              static_cast<std::uint32_t>(distance - 1) << 8;
    ++lit_freq[257 + kCodes.length_code[length]];
    ++dist_freq[distance_code(distance)];
    if (symbol_count == kBlockSymbols) write_block(false);
  }

  std::uint32_t* bucket(std::uint32_t four_bytes) {
    return table.get() + ((four_bytes * 2654435761u) >> (32 - kHashBits)) * kWays;
  }

  static void remember(std::uint32_t* slots, std::uint32_t position) {
    for (int w = kWays - 1; w > 0; --w) slots[w] = slots[w - 1];
    slots[0] = position;
  }

  // Compresses window bytes up to `limit`.
  void compress(std::size_t limit) {
    std::uint8_t* const data = window.get();
    while (pos < limit) {
      const std::uint8_t* at = data + pos;
      const std::size_t available = end - pos;
      if (available < kMinMatch) {
        literal(*at);
        ++pos;
        continue;
      }
      const std::size_t longest = std::min(kMaxMatch, available);
      const std::uint32_t head = load32(at);
      const std::size_t reach = std::min(pos, kMaxDistance);
      std::size_t best = 0;
      std::size_t best_distance = 0;
      auto consider = [&](std::size_t distance) {
        if (distance - 1 >= reach || load32(at - distance) != head) return;
        const std::size_t len = match_length(at, at - distance, longest);
        if (len > best) {
          best = len;
          best_distance = distance;
        }
      };
      // Where screen pixels repeat: the byte before, the pixel before, the row above.
      consider(1);
      if (best < longest) consider(4);
      if (best < longest && repeat_distance != 0) consider(repeat_distance);
      std::uint32_t* slots = bucket(head);
      const auto here = static_cast<std::uint32_t>(base + pos);
      for (int w = 0; w < kWays && best < longest; ++w) consider(static_cast<std::uint32_t>(here - slots[w]));
      remember(slots, here);

      if (best < kMinMatch) {
        literal(*at);
        ++pos;
        continue;
      }
      match(best, best_distance);
      if (best <= kMaxInsert) {
        const std::size_t stop = std::min(pos + best, end - kMinMatch + 1);
        for (std::size_t q = pos + 1; q < stop; ++q) remember(bucket(load32(data + q)), static_cast<std::uint32_t>(base + q));
      }
      pos += best;
    }
  }

  // Moves the last 32 KiB of history and the bytes not yet compressed to
  // the front of the window.
  void slide() {
    const std::size_t from = pos - std::min(pos, kMaxDistance);
    std::memmove(window.get(), window.get() + from, end - from);
    base += from;
    pos -= from;
    end -= from;
  }

  void write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (end == kBufferBytes) {
        compress(end - kLookahead);
        slide();
      }
      const std::size_t n = std::min(data.size(), kBufferBytes - end);
      std::memcpy(window.get() + end, data.data(), n);
      end += n;
      data = data.subspan(n);
    }
  }

  std::span<std::uint8_t> next_input(std::size_t n) {
    if (n > kBufferBytes - kMaxDistance - kLookahead) return {};
    if (end + n > kBufferBytes) {
      compress(end - kLookahead);
      slide();
    }
    return std::span<std::uint8_t>(window.get() + end, n);
  }

  void finish() {
    compress(end);
    write_block(true);
    align_to_byte();
    flush_out();
    finished = true;
  }

  void flush_out() {
    if (out_len == 0) return;
    sink(std::span<const std::uint8_t>(out.get(), out_len));
    out_len = 0;
  }

  // One block with Huffman codes made for its symbols (RFC 1951, 3.2.7).
  void write_block(bool final_block) {
    lit_freq[kEndOfBlock] = 1;
    ensure_two_symbols(lit_freq, kLitLenCodes);
    ensure_two_symbols(dist_freq, kDistCodes);
    std::uint8_t lit_len[kLitLenCodes];
    std::uint8_t dist_len[kDistCodes];
    huffman_lengths(lit_freq, kLitLenCodes, 15, lit_len);
    huffman_lengths(dist_freq, kDistCodes, 15, dist_len);
    std::uint16_t lit_code[kLitLenCodes] = {};
    std::uint16_t dist_code[kDistCodes] = {};
    canonical_codes(lit_len, kLitLenCodes, lit_code);
    canonical_codes(dist_len, kDistCodes, dist_code);

    int lit_count = kLitLenCodes;
    while (lit_count > 257 && lit_len[lit_count - 1] == 0) --lit_count;
    int dist_count = kDistCodes;
    while (dist_count > 1 && dist_len[dist_count - 1] == 0) --dist_count;

    // The code lengths of both codes in a row, run-length coded.
    std::uint8_t lengths[kLitLenCodes + kDistCodes];
    std::memcpy(lengths, lit_len, lit_count);
    std::memcpy(lengths + lit_count, dist_len, dist_count);
    const int total = lit_count + dist_count;
    struct RunSymbol {
      std::uint8_t symbol;
      std::uint8_t extra;
    };
    RunSymbol runs[kLitLenCodes + kDistCodes];
    int run_count = 0;
    std::uint32_t cl_freq[kCodeLengthCodes] = {};
    auto add = [&](int symbol, int extra) {
      runs[run_count++] = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(extra)};
      ++cl_freq[symbol];
    };
    for (int i = 0; i < total;) {
      const std::uint8_t value = lengths[i];
      int run = 1;
      while (i + run < total && lengths[i + run] == value) ++run;
      i += run;
      if (value == 0) {
        for (; run >= 11; run -= std::min(run, 138)) add(18, std::min(run, 138) - 11);
        if (run >= 3) {
          add(17, run - 3);
          run = 0;
        }
      } else {
        add(value, 0);
        --run;
        for (; run >= 3; run -= std::min(run, 6)) add(16, std::min(run, 6) - 3);
      }
      for (; run > 0; --run) add(value, 0);
    }
    ensure_two_symbols(cl_freq, kCodeLengthCodes);
    std::uint8_t cl_len[kCodeLengthCodes];
    huffman_lengths(cl_freq, kCodeLengthCodes, 7, cl_len);
    std::uint16_t cl_code[kCodeLengthCodes] = {};
    canonical_codes(cl_len, kCodeLengthCodes, cl_code);
    int cl_count = kCodeLengthCodes;
    while (cl_count > 4 && cl_len[kCodeLengthOrder[cl_count - 1]] == 0) --cl_count;

    put(final_block ? 1 : 0, 1);
    put(2, 2);  // dynamic Huffman codes
    put(static_cast<std::uint32_t>(lit_count - 257), 5);
    put(static_cast<std::uint32_t>(dist_count - 1), 5);
    put(static_cast<std::uint32_t>(cl_count - 4), 4);
    for (int i = 0; i < cl_count; ++i) put(cl_len[kCodeLengthOrder[i]], 3);
    static constexpr int kRunExtraBits[3] = {2, 3, 7};
    for (int i = 0; i < run_count; ++i) {
      const RunSymbol r = runs[i];
      put(cl_code[r.symbol], cl_len[r.symbol]);
      if (r.symbol >= 16) put(r.extra, kRunExtraBits[r.symbol - 16]);
    }

    for (std::size_t i = 0; i < symbol_count; ++i) {
      const std::uint32_t s = symbols[i];
      if ((s & kMatchFlag) == 0) {
        put(lit_code[s], lit_len[s]);
        continue;
      }
      const std::size_t length = (s & 0xff) + 3;
      const std::size_t distance = ((s >> 8) & 0x7fff) + 1;
      const int lc = kCodes.length_code[length];
      put(lit_code[257 + lc] | static_cast<std::uint32_t>(length - kLengthBase[lc]) << lit_len[257 + lc],
          lit_len[257 + lc] + kLengthExtra[lc]);
      const int dc = distance_code(distance);
      put(dist_code[dc] | static_cast<std::uint32_t>(distance - kDistBase[dc]) << dist_len[dc],
          dist_len[dc] + kDistExtra[dc]);
    }
    put(lit_code[kEndOfBlock], lit_len[kEndOfBlock]);

    symbol_count = 0;
    std::fill(std::begin(lit_freq), std::end(lit_freq), 0);
    std::fill(std::begin(dist_freq), std::end(dist_freq), 0);
    flush_out();
  }
};

ScreenDeflate::ScreenDeflate(std::size_t repeat_distance, Sink sink)
    : state_(std::make_unique<State>(repeat_distance, std::move(sink))) {}

ScreenDeflate::~ScreenDeflate() = default;

void ScreenDeflate::write(std::span<const std::uint8_t> data) { state_->write(data); }

std::span<std::uint8_t> ScreenDeflate::next_input(std::size_t n) { return state_->next_input(n); }

void ScreenDeflate::commit(std::size_t n) { state_->end += n; }

void ScreenDeflate::finish() { state_->finish(); }

}  // namespace vellmark::helper
