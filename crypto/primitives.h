#pragma once
// The symmetric primitives this library builds on, over OpenSSL 3:
// HKDF-SHA256 (RFC 5869), HMAC-SHA256 and ChaCha20-Poly1305 (RFC 8439).
// Lengths beyond OpenSSL's int range are fed in pieces.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vellmark::crypto {

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;
// The largest plaintext ChaCha20-Poly1305 may seal under one nonce (the
// 32-bit block counter): 2^38 - 64 bytes is already too long.
inline constexpr std::uint64_t kAeadMaxPlaintext = (std::uint64_t{1} << 38) - 64 - 1;

using Sha256 = std::array<std::uint8_t, 32>;

// HKDF-SHA256 of `ikm` with `salt` (empty = no salt) and `info`, filling
// `out` (at most 255 * 32 bytes). Returns false when OpenSSL fails.
[[nodiscard]] bool hkdf_sha256(std::span<const std::uint8_t> salt,
                               std::span<const std::uint8_t> ikm,
                               std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// HMAC-SHA256 of `message` under `key`. Returns false when OpenSSL fails.
[[nodiscard]] bool hmac_sha256(std::span<const std::uint8_t> key,
                               std::span<const std::uint8_t> message, Sha256& out);

// ChaCha20-Poly1305 encryption of `plaintext` with `aad`: writes the
// ciphertext followed by the 16-byte tag into `out`, which must hold
// plaintext.size() + 16 bytes. Returns false for a plaintext beyond
// kAeadMaxPlaintext or an OpenSSL failure.
[[nodiscard]] bool aead_seal(std::span<const std::uint8_t, kAeadKeySize> key,
                             std::span<const std::uint8_t, kAeadNonceSize> nonce,
                             std::span<const std::uint8_t> plaintext,
                             std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

// Verifies and decrypts `sealed` (ciphertext followed by the 16-byte tag)
// with `aad` into `out`, which must hold sealed.size() - 16 bytes. Returns
// false when `sealed` is shorter than a tag or does not authenticate; `out`
// is then wiped.
[[nodiscard]] bool aead_open(std::span<const std::uint8_t, kAeadKeySize> key,
                             std::span<const std::uint8_t, kAeadNonceSize> nonce,
                             std::span<const std::uint8_t> sealed,
                             std::span<const std::uint8_t> aad, std::span<std::uint8_t> out);

// Compares in time that depends only on the length.
bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Ends the program with "fatal: OpenSSL failed: <what>". For the OpenSSL
// calls that fail only when memory runs out.
[[noreturn]] void openssl_failed(const char* what);

// The bytes of a text, for passing labels and associated data.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace vellmark::crypto
