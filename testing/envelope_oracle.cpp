/*
 * Seals and opens version-2 envelopes directly on OpenSSL's EVP interface. Both directions derive
 * the same 32-byte ChaCha20-Poly1305 key from the family key with hkdf_key, then build or split
 * the envelope as version byte, nonce, ciphertext and tag. open_alert_body_independently reads an
 * alert's JSON. It turns the "id" into 16 bytes of associated data and the "content_ct" array into
 * envelope bytes, then hands both to the opener. OpenSSL failures and malformed input come back as
 * an empty optional instead of an exception.
 */
#include "testing/envelope_oracle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace vellmark::testing {
namespace {

constexpr std::string_view kSalt = "vellmark-envelope-v2";
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

struct KdfFree {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// OSSL_PARAM takes non-const pointers, so the digest name lives in a writable char array and the
// salt is copied into a std::string. No info parameter is given, and the output length is fixed at
// 32 bytes by the size of `key`.
std::optional<std::array<unsigned char, 32>> hkdf_key(std::span<const std::uint8_t> ikm) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::nullopt;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::nullopt;
  char digest[] = "SHA256";
  std::string salt(kSalt);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_end(),
  };
  std::array<unsigned char, 32> key{};
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) return std::nullopt;
  return key;
}

// Drops every '-', wherever it stands, and then needs exactly 32 characters. Each pair is read as
// one hex byte, so "00112233-..." gives 0x00, 0x11, 0x22, 0x33 and so on. A pair that std::stoul
// cannot read makes the result empty.
std::optional<std::array<std::uint8_t, 16>> uuid_bytes(const std::string& text) {
  std::string hex;
  for (char c : text) {
    if (c != '-') hex += c;
  }
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    try {
      out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> seal_envelope_independently(std::span<const std::uint8_t> family_key,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> aad) {
  const auto key = hkdf_key(family_key);
  if (!key) return std::nullopt;
  // A 5-byte plaintext gives a 1 + 12 + 5 + 16 = 34-byte envelope. The nonce, ciphertext and tag
  // pointers below all point into this one buffer.
  std::vector<std::uint8_t> envelope(1 + kNonce + plaintext.size() + kTag);
  envelope[0] = 0x02;
  std::uint8_t* nonce = envelope.data() + 1;
  std::uint8_t* ciphertext = nonce + kNonce;
  std::uint8_t* tag = ciphertext + plaintext.size();
  if (RAND_bytes(nonce, static_cast<int>(kNonce)) != 1) return std::nullopt;

  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  int last = 0;
  // The AAD must be fed, with a null output, before the plaintext. The tag can be read only after
  // EVP_EncryptFinal_ex.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->data(), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), ciphertext, &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ciphertext + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTag), tag) != 1) {
    return std::nullopt;
  }
  return envelope;
}

std::optional<std::vector<std::uint8_t>> open_envelope_independently(std::span<const std::uint8_t> family_key,
                                                                     std::span<const std::uint8_t> envelope,
                                                                     std::span<const std::uint8_t> aad) {
  // Anything shorter than 29 bytes cannot hold the version, nonce and tag. An envelope of exactly
  // 29 bytes opens to an empty plaintext.
  if (envelope.size() < 1 + kNonce + kTag || envelope[0] != 0x02) return std::nullopt;
  const auto key = hkdf_key(family_key);
  if (!key) return std::nullopt;
  const auto nonce = envelope.subspan(1, kNonce);
  const auto sealed = envelope.subspan(1 + kNonce);
  const auto ciphertext = sealed.first(sealed.size() - kTag);
  const auto tag = sealed.last(kTag);

  std::unique_ptr<EVP_CIPHER_CTX, KdfFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The extra byte keeps the buffer non-empty even for an empty ciphertext, so plain.data() + n
  // stays inside it.
  std::vector<std::uint8_t> plain(ciphertext.size() + 1);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key->data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTag),
                          const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::nullopt;
  }
  int last = 0;
  // The expected tag was set above, and EVP_DecryptFinal_ex fails when it does not match. A wrong
  // key, wrong AAD or altered byte therefore gives nothing.
  if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) != 1) return std::nullopt;
  plain.resize(static_cast<std::size_t>(n + last));
  return plain;
}

std::optional<std::string> open_alert_body_independently(std::span<const std::uint8_t> family_key,
                                                         std::string_view alert_json) {
  // With exceptions off, bad JSON parses to a discarded value. That value is not an object, so it
  // is refused by the check below.
  const auto alert = nlohmann::json::parse(alert_json, nullptr, false);
  if (!alert.is_object() || !alert.contains("id") || !alert["id"].is_string() || !alert.contains("content_ct") ||
      !alert["content_ct"].is_array()) {
    return std::nullopt;
  }
  const auto id = uuid_bytes(alert["id"].get<std::string>());
  if (!id) return std::nullopt;
  std::vector<std::uint8_t> envelope;
  for (const auto& byte : alert["content_ct"]) {
    // nlohmann stores non-negative integers as unsigned. Negative numbers, fractions and
    // non-numbers fail this test, as do values above 255.
    if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return std::nullopt;
    envelope.push_back(static_cast<std::uint8_t>(byte.get<unsigned>()));
  }
  auto plain = open_envelope_independently(family_key, envelope, *id);
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

}  // namespace vellmark::testing
