/*
 * Implements the X25519 Identity over OpenSSL's raw-key EVP interface, where every path to an
 * Identity ends in from_secret, which copies the secret and asks OpenSSL for the matching public
 * key. parse decodes the age identity text with Bech32 and checks its HRP and length before that
 * step, wiping the decoded bytes on each exit. to_text and recipient_text encode in the other
 * direction. shared_secret rebuilds the OpenSSL private key from secret_ on every call rather than
 * keeping one.
 */
#include "crypto/x25519.h"

#include "crypto/bech32.h"
#include "crypto/openssl_handles.h"
#include "crypto/primitives.h"
#include "crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace vellmark::crypto::x25519 {
namespace {

constexpr std::string_view kIdentityHrp = "age-secret-key-";
constexpr std::string_view kRecipientHrp = "age";

using openssl::Pkey;
using openssl::PkeyCtx;

// The fixed-extent span guarantees that exactly kKeySize bytes reach OpenSSL.
Pkey private_key(std::span<const std::uint8_t, kKeySize> secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) openssl_failed("X25519 private key");
  return key;
}

CryptoError encoding(std::string_view text) { return CryptoError::encoding(std::string(text)); }

}  // namespace

Identity Identity::generate() {
  Key secret = random_array<kKeySize>();
  Identity id = from_secret(secret);
  // The local copy of the secret is wiped once the Identity holds its own.
  wipe(secret);
  return id;
}

Identity Identity::from_secret(std::span<const std::uint8_t, kKeySize> secret) {
  Identity id;
  std::copy(secret.begin(), secret.end(), id.secret_.begin());
  Pkey key = private_key(secret);
  std::size_t size = id.public_.size();
  // size goes in as the buffer's capacity and comes back as the number of bytes written, and any
  // size other than 32 is treated as a failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), id.public_.data(), &size) != 1 || size != kKeySize) {
    openssl_failed("X25519 public key");
  }
  return id;
}

std::expected<Identity, CryptoError> Identity::parse(std::string_view text) {
  auto decoded = bech32::decode_bytes(text, bech32::kNoLimit);
  if (!decoded) return std::unexpected(encoding(kInvalidBech32));
  if (decoded->hrp != kIdentityHrp) {
    // The decoded payload holds secret bytes, so it is wiped on every exit, not only on success.
    wipe(decoded->data);
    return std::unexpected(encoding(kIncorrectHrp));
  }
  if (decoded->data.size() != kKeySize) {
    wipe(decoded->data);
    return std::unexpected(encoding(kIncorrectLength));
  }
  Identity id = from_secret(std::span<const std::uint8_t, kKeySize>(decoded->data.data(), kKeySize));
  wipe(decoded->data);
  return id;
}

Identity& Identity::operator=(const Identity& other) {
  secret_ = other.secret_;
  public_ = other.public_;
  return *this;
}

Identity::~Identity() { wipe(secret_); }

std::string Identity::to_text() const {
  std::string text = bech32::encode_bytes(kIdentityHrp, secret_);
  // Bech32 encodes in lower case, while the age identity form is upper case.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Identity::recipient() const { return recipient_text(public_); }

std::optional<Key> Identity::shared_secret(
    std::span<const std::uint8_t, kKeySize> peer_public) const {
  Pkey ours = private_key(secret_);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(ours.get(), nullptr));
  if (!ctx) openssl_failed("X25519 context");
  Key shared{};
  std::size_t size = shared.size();
  // OpenSSL itself refuses an all-zero result; the check below keeps that
  // guarantee independent of the library version.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != kKeySize) {
    wipe(shared);
    return std::nullopt;
  }
  static constexpr Key kZero{};
  // CRYPTO_memcmp compares in constant time, so the check does not reveal how many leading bytes
  // of the result are zero.
  if (CRYPTO_memcmp(shared.data(), kZero.data(), kKeySize) == 0) return std::nullopt;
  return shared;
}

std::string recipient_text(const Key& public_key) {
  return bech32::encode_bytes(kRecipientHrp, public_key);
}

}  // namespace vellmark::crypto::x25519
