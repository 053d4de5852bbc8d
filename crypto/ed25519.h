#pragma once
// Ed25519 signatures (RFC 8032, pure Ed25519) over OpenSSL 3, and the
// PKCS#8 "PRIVATE KEY" PEM texts that hold an Ed25519 signing key.
//
// Signing is deterministic: the same key and message always give the same
// 64-byte signature. A SigningKey wipes its seed when destroyed.
//
// PKCS#8 (RFC 5958 with the RFC 8410 algorithm identifier): the reader takes
// the version 1 form (seed only, what `openssl genpkey -algorithm ed25519`
// writes) and the version 2 form (seed and public key, which must belong to
// the seed); the writer makes the version 2 form. OpenSSL 3.0 reads neither
// form's public key field, so both are encoded and decoded here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vellmark::crypto::ed25519 {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using Seed = std::array<std::uint8_t, kSeedSize>;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

class SigningKey {
 public:
  // The key whose 32-byte secret seed is `seed`; the public key is derived.
  static SigningKey from_seed(std::span<const std::uint8_t, kSeedSize> seed);
  // A fresh key from the system random source; the program ends with a
  // message when the source fails.
  static SigningKey generate();

  SigningKey(const SigningKey& other) = default;
  SigningKey& operator=(const SigningKey& other) = default;
  ~SigningKey();

  // The signature of `message`. Safe to call from several threads at once.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;

  const PublicKey& public_key() const { return public_; }
  // The secret seed; copies of it are the caller's to wipe.
  std::span<const std::uint8_t, kSeedSize> seed() const { return seed_; }

 private:
  SigningKey() = default;

  Seed seed_{};
  PublicKey public_{};
};

// True when `public_key` is the encoding of a curve point as RFC 8032
// section 5.1.3 decodes it: y below p, a square root x of
// (y^2 - 1) / (d y^2 + 1) exists, and the sign bit is clear when x is 0.
// OpenSSL 3.0 loads any 32 bytes as a key, so this is checked here. Points of
// small order pass (they are valid encodings).
bool is_valid_point(std::span<const std::uint8_t, kPublicKeySize> public_key);

// True when `signature` is a valid signature of `message` under
// `public_key`. False for any other signature length, a public key that is
// not a valid point (is_valid_point), or a non-canonical signature.
bool verify(std::span<const std::uint8_t, kPublicKeySize> public_key,
            std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature);
bool verify(std::span<const std::uint8_t, kPublicKeySize> public_key, std::string_view message,
            std::span<const std::uint8_t> signature);

// Reads a signing key from PEM text labelled "PRIVATE KEY" holding a PKCS#8
// version 1 or 2 Ed25519 key. Blanks and line ends around the block and
// line ends of either kind inside it are accepted. Fails with a sentence
// naming what is wrong (never quoting key bytes): not PEM, another label,
// bad base64, not PKCS#8 DER, another algorithm, a version other than 1
// or 2, a public key that does not belong to the seed, trailing data.
// Every buffer that held key bytes is wiped before returning.
std::expected<SigningKey, std::string> signing_key_from_pkcs8_pem(std::string_view pem);

// The PKCS#8 version 2 PEM text of `key` (seed and public key), with
// 64-character base64 lines and a final line end. It holds the secret: wipe
// it after use.
std::string signing_key_to_pkcs8_pem(const SigningKey& key);

}  // namespace vellmark::crypto::ed25519
