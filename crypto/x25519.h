#pragma once
// The endpoint's X25519 identity: a secret scalar with its public key, and
// the age format's texts for both.
//
//   identity text   "AGE-SECRET-KEY-1" + Bech32 of the 32 secret bytes, upper
//                   case (the parser accepts either case, never mixed)
//   recipient text  "age1" + Bech32 of the 32 public bytes, lower case
//
// The secret is wiped when an Identity is destroyed or overwritten.

#include "crypto/crypto_error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellmark::crypto::x25519 {

inline constexpr std::size_t kKeySize = 32;
using Key = std::array<std::uint8_t, kKeySize>;

// Parse failures of the identity text, the texts of CryptoError::Encoding.
inline constexpr std::string_view kInvalidBech32 = "invalid Bech32 encoding";
inline constexpr std::string_view kIncorrectHrp = "incorrect HRP";
inline constexpr std::string_view kIncorrectLength = "incorrect identity length";

class Identity {
 public:
  // A fresh identity from the system random source; the program ends with a
  // message when the source fails.
  static Identity generate();

  // The identity whose secret scalar is `secret` (clamped by X25519 itself).
  static Identity from_secret(std::span<const std::uint8_t, kKeySize> secret);

  // Parses an age identity text. Fails with CryptoError::Encoding and one of
  // kInvalidBech32 (not Bech32 with the classic checksum: a character
  // outside the set, a line end or blank, mixed case, a bad checksum),
  // kIncorrectHrp or kIncorrectLength (a payload other than 32 bytes).
  static std::expected<Identity, CryptoError> parse(std::string_view text);

  Identity(const Identity& other) = default;
  Identity& operator=(const Identity& other);
  ~Identity();

  // The identity text in upper case. It holds the secret: wipe it after use.
  std::string to_text() const;

  // The recipient text "age1...".
  std::string recipient() const;

  const Key& public_key() const { return public_; }
  std::span<const std::uint8_t, kKeySize> secret() const { return secret_; }

  // X25519 of our secret and `peer_public`. No value when the peer key is
  // not usable or the result is all zeros (a low-order peer point).
  std::optional<Key> shared_secret(std::span<const std::uint8_t, kKeySize> peer_public) const;

 private:
  Identity() = default;

  Key secret_{};
  Key public_{};
};

// The recipient text "age1..." of a public key.
std::string recipient_text(const Key& public_key);

}  // namespace vellmark::crypto::x25519
