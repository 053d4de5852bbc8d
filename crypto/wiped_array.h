#pragma once
// WipedArray<N>: N bytes held by value, overwritten with zeros when the
// object holding them ends. Every copy wipes itself too, so a key can be
// handed through records and coroutine parameters without leaving copies
// behind. It is a std::array, so spans and algorithms take it as one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/random.h"

namespace vellmark::crypto {

template <std::size_t N>
struct WipedArray : std::array<std::uint8_t, N> {
  WipedArray() : std::array<std::uint8_t, N>{} {}
  // Implicit, so that a plain array can initialise a key field.
  WipedArray(const std::array<std::uint8_t, N>& bytes) : std::array<std::uint8_t, N>(bytes) {}  // NOLINT
  WipedArray(const WipedArray&) = default;
  WipedArray& operator=(const WipedArray&) = default;
  ~WipedArray() { wipe(std::span<std::uint8_t>(this->data(), N)); }
};

}  // namespace vellmark::crypto
