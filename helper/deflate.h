#pragma once
// ScreenDeflate: a raw DEFLATE (RFC 1951) compressor tuned for screen images.
//
// zlib's fast level spends about a third of its time on screen content
// sliding its hash tables every 32 KiB of input. Here the match table holds
// absolute positions, so nothing slides, and besides one hash look-up each
// position tries the distances at which screen pixels repeat: the byte
// before (flat areas after the Sub filter), the pixel before (gradients) and
// the row above (`repeat_distance`). Matches are taken greedily; every 16 Ki
// symbols end one block with Huffman codes made for it.
//
// The caller feeds the data in pieces of any size (a PNG row at a time);
// compressed bytes reach `Sink` one block at a time. Every buffer that held
// the data or its compressed form is wiped when the compressor goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace vellmark::helper {

class ScreenDeflate {
 public:
  // Receives the compressed bytes in order; the span is valid for the call only.
  using Sink = std::function<void(std::span<const std::uint8_t>)>;

  // `repeat_distance` (1 to 32768, else ignored): where data tends to repeat,
  // such as the length of a PNG row. Throws std::bad_alloc when memory runs out.
  ScreenDeflate(std::size_t repeat_distance, Sink sink);
  ~ScreenDeflate();
  ScreenDeflate(const ScreenDeflate&) = delete;
  ScreenDeflate& operator=(const ScreenDeflate&) = delete;

  // Compresses `data` as the next bytes of the stream.
  void write(std::span<const std::uint8_t> data);

  // The same without write()'s copy: room for the next `n` bytes inside the
  // compressor's window, to be filled and then handed over with commit(n).
  // Empty when `n` is too large for the window (then use write()).
  std::span<std::uint8_t> next_input(std::size_t n);
  void commit(std::size_t n);

  // Compresses what is left and ends the stream with the final block,
  // padded to a whole byte. Nothing may be written afterwards.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vellmark::helper
