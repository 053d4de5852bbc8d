// Fuzzes the age reader with a fixed identity. Seeds in corpus/age_reader
// are real files for that identity, so mutations reach the MAC and payload.

#include "crypto/age.h"

#include <cstddef>
#include <cstdint>

namespace {

// The secret is 32 bytes of 0x01; the seeds are wrapped to its recipient.
const vellmark::crypto::x25519::Identity& identity() {
  static const auto id = [] {
    std::array<std::uint8_t, 32> secret{};
    secret.fill(1);
    return vellmark::crypto::x25519::Identity::from_secret(secret);
  }();
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto plaintext = vellmark::crypto::age::decrypt(identity(), {data, size});
  if (plaintext && plaintext->size() > size) __builtin_trap();
  return 0;
}
