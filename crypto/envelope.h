#pragma once
// The sealed envelope: what crosses the control plane in confidence under
// the family key (policy configuration, BYOK key, alert bodies).
//
//   offset 0    1 byte    version, 0x02
//   offset 1    12 bytes  random nonce
//   offset 13   n bytes   ChaCha20-Poly1305 ciphertext of the n plaintext bytes
//   offset 13+n 16 bytes  Poly1305 tag
//
// The cipher key is HKDF-SHA256 of the family key with the salt kSalt and
// empty info. The associated data names the content and must be the same
// to open as to seal.

#include "crypto/crypto_error.h"
#include "crypto/x25519.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace vellmark::crypto::envelope {

inline constexpr std::size_t kFamilyKeySize = 32;
inline constexpr std::uint8_t kVersion = 0x02;
inline constexpr std::size_t kOverhead = 1 + 12 + 16;  // version, nonce, tag
// Shared with the control plane and the parent's side, which seal and open
// the same envelopes.
inline constexpr std::string_view kSalt = "vellmark-envelope-v2";

// Associated data of the two contents the control plane seals.
inline constexpr std::string_view kConfigAad = "family-config:v1";
inline constexpr std::string_view kByokAad = "byok:v1";

using FamilyKey = std::span<const std::uint8_t, kFamilyKeySize>;
using Key = std::array<std::uint8_t, 32>;

// The cipher key of envelopes sealed under `family_key`.
Key derive_envelope_key(FamilyKey family_key);

// Seals `plaintext` under a fresh nonce. Fails with Encrypt "aead::Error"
// when the plaintext is too long for the cipher, or RandomSource when no
// nonce can be drawn.
std::expected<std::vector<std::uint8_t>, CryptoError> seal_envelope(
    FamilyKey family_key, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad);

// Opens an envelope. Fails with Decrypt, checking in this order:
// "envelope too short: <n> < 29", "unsupported envelope version: 0x<hh>",
// "aead::Error" (wrong key, wrong associated data, any changed byte).
std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    FamilyKey family_key, std::span<const std::uint8_t> envelope,
    std::span<const std::uint8_t> aad);

// Decrypts the family key that the parent wrapped to `identity` as a binary
// age file (at most 64 KiB). Fails with Decrypt and the reader's text (a
// malformed or armoured file, no stanza for this identity, a bad MAC, a
// damaged payload chunk), or InvalidKeyLength{32, n} when the plaintext is
// not 32 bytes. The caller wipes the key when done with it.
std::expected<Key, CryptoError> unwrap_family_key(const x25519::Identity& identity,
                                                  std::span<const std::uint8_t> wrapped);

}  // namespace vellmark::crypto::envelope
