/*
 * Seals and opens byte envelopes under a key derived from the family key, and unwraps that family
 * key from an age file. Sealing and opening each derive the cipher key fresh, use it for one AEAD
 * call, and wipe it right after whatever the result. The version byte and nonce sit at fixed
 * offsets ahead of the AEAD output, so the nonce is written in place on seal and read back by
 * offset on open.
 */
#include "crypto/envelope.h"

#include "crypto/age.h"
#include "crypto/primitives.h"
#include "crypto/random.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace vellmark::crypto::envelope {
namespace {

constexpr std::size_t kNonceOffset = 1;
// The ciphertext and tag start right after the version byte and the nonce, at offset 13.
constexpr std::size_t kBodyOffset = kNonceOffset + kAeadNonceSize;
// This one fixed text is used for every AEAD failure on both seal and open.
constexpr std::string_view kAeadError = "aead::Error";

}  // namespace

Key derive_envelope_key(FamilyKey family_key) {
  Key key{};
  if (!hkdf_sha256(as_bytes(kSalt), family_key, {}, key)) {
    // HKDF over fixed sizes fails only when OpenSSL cannot allocate.
    std::fputs("fatal: HKDF-SHA256 failed\n", stderr);
    std::abort();
  }
  return key;
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_envelope(
    FamilyKey family_key, std::span<const std::uint8_t> plaintext,
    std::span<const std::uint8_t> aad) {
  // An oversized plaintext is refused before any buffer is allocated or any nonce is drawn.
  if (plaintext.size() > kAeadMaxPlaintext) {
    return std::unexpected(CryptoError::encrypt(std::string(kAeadError)));
  }
  // For example, a 5-byte plaintext gives a 34-byte envelope: 1 version byte, 12 nonce bytes, 5
  // ciphertext bytes and 16 tag bytes.
  std::vector<std::uint8_t> out(plaintext.size() + kOverhead);
  out[0] = kVersion;
  const std::span<std::uint8_t, kAeadNonceSize> nonce(out.data() + kNonceOffset, kAeadNonceSize);
  // The nonce is drawn straight into its place in the output buffer, so no separate copy of it
  // exists.
  if (!fill_random(nonce)) return std::unexpected(CryptoError::random_source());
  Key key = derive_envelope_key(family_key);
  const bool ok =
      aead_seal(key, nonce, plaintext, aad, std::span(out).subspan(kBodyOffset));
  // The key is wiped before ok is checked, so it is cleared on the failure path as well as on
  // success.
  wipe(key);
  if (!ok) return std::unexpected(CryptoError::encrypt(std::string(kAeadError)));
  return out;
}

std::expected<std::vector<std::uint8_t>, CryptoError> open_envelope(
    FamilyKey family_key, std::span<const std::uint8_t> envelope,
    std::span<const std::uint8_t> aad) {
  if (envelope.size() < kOverhead) {
    return std::unexpected(CryptoError::decrypt(
        fmt::format("envelope too short: {} < {}", envelope.size(), kOverhead)));
  }
  if (envelope[0] != kVersion) {
    return std::unexpected(
        CryptoError::decrypt(fmt::format("unsupported envelope version: 0x{:02x}", envelope[0])));
  }
  const std::span<const std::uint8_t, kAeadNonceSize> nonce(envelope.data() + kNonceOffset,
                                                            kAeadNonceSize);
  // The output is sized to the ciphertext alone, so a 34-byte envelope gives 5 bytes; the span
  // from offset 13 holds the ciphertext followed by the tag.
  std::vector<std::uint8_t> plaintext(envelope.size() - kOverhead);
  Key key = derive_envelope_key(family_key);
  const bool ok = aead_open(key, nonce, envelope.subspan(kBodyOffset), aad, plaintext);
  wipe(key);
  if (!ok) return std::unexpected(CryptoError::decrypt(std::string(kAeadError)));
  return plaintext;
}

std::expected<Key, CryptoError> unwrap_family_key(const x25519::Identity& identity,
                                                  std::span<const std::uint8_t> wrapped) {
  auto plaintext = age::decrypt(identity, wrapped);
  // The age reader's error text is passed on unchanged as the Decrypt text.
  if (!plaintext) return std::unexpected(CryptoError::decrypt(std::move(plaintext.error())));
  if (plaintext->size() != kFamilyKeySize) {
    // A plaintext of the wrong size is wiped before the error is returned, and the error reports
    // only its length.
    const std::size_t got = plaintext->size();
    wipe(*plaintext);
    return std::unexpected(CryptoError::invalid_key_length(kFamilyKeySize, got));
  }
  Key key{};
  std::copy(plaintext->begin(), plaintext->end(), key.begin());
  wipe(*plaintext);
  return key;
}

}  // namespace vellmark::crypto::envelope
