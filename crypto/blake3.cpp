/*
 * Hashes a whole buffer with the BLAKE3 C hasher through one init, update and finalize sequence;
 * the string_view overload hashes its characters as bytes.
 */
#include "crypto/blake3.h"

#include <blake3.h>

namespace vellmark::crypto::blake3 {

Hash hash(std::span<const std::uint8_t> input) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  Hash out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Hash hash(std::string_view input) {
  return hash(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
}

}  // namespace vellmark::crypto::blake3
