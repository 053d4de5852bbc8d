/*
 * Checks that a WipedArray<32> leaves only zero bytes behind once destroyed, whether built from a
 * plain array or copied, and that destroying a copy leaves its source intact. storage_after builds
 * each key inside a raw buffer so that its bytes can still be read after the destructor has run.
 */
#include "crypto/wiped_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vellmark::crypto {
namespace {

// The bytes an ended key leaves in its storage.
template <typename Make>
std::array<unsigned char, sizeof(WipedArray<32>)> storage_after(Make make) {
  alignas(WipedArray<32>) std::array<unsigned char, sizeof(WipedArray<32>)> storage{};
  auto* key = std::construct_at(reinterpret_cast<WipedArray<32>*>(storage.data()), make());
  // Proves the 0xa5 bytes really were stored, so the zeros read after destroy_at come from the
  // wipe and not from the zero-initialised buffer.
  EXPECT_EQ((*key)[31], 0xa5);
  std::destroy_at(key);
  return storage;
}

TEST(WipedArray, EveryCopyLeavesZerosWhenItEnds) {
  std::array<std::uint8_t, 32> plain{};
  plain.fill(0xa5);
  const WipedArray<32> original(plain);
  const auto zero = [](unsigned char c) { return c == 0; };

  const auto from_plain = storage_after([&] { return WipedArray<32>(plain); });
  EXPECT_TRUE(std::all_of(from_plain.begin(), from_plain.end(), zero));
  const auto copied = storage_after([&] { return WipedArray<32>(original); });
  EXPECT_TRUE(std::all_of(copied.begin(), copied.end(), zero));

  EXPECT_EQ(original[0], 0xa5);  // a copy ending leaves the original alone
  const WipedArray<32> fresh;
  EXPECT_TRUE(std::all_of(fresh.begin(), fresh.end(), zero));
}

}  // namespace
}  // namespace vellmark::crypto
