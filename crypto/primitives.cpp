/*
 * Wraps OpenSSL 3 to provide HKDF-SHA256, HMAC-SHA256, ChaCha20-Poly1305 sealing and opening, a
 * compare whose time depends only on length, and a fatal exit. Sealing and opening follow one
 * path. start_cipher makes a context keyed for the chosen direction, add_aad feeds the associated
 * data, and update_all feeds the message. Only after those steps are Final and the tag control
 * called. Each OpenSSL object sits in an owning handle, so every early return frees it, and the
 * derive and open paths wipe their output buffers when they fail.
 */
#include "crypto/primitives.h"

#include "crypto/openssl_handles.h"
#include "crypto/random.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace vellmark::crypto {
namespace {

using openssl::CipherCtx;

// Each update call takes its length as an int. Capping a piece at half of int's maximum keeps the
// static_cast and the written count well inside int range.
constexpr std::size_t kMaxPiece = std::numeric_limits<int>::max() / 2;

OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  // OpenSSL takes a non-const pointer but only reads the input parameters.
  return OSSL_PARAM_construct_octet_string(
      name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

// Runs the cipher over `in` into `out` (same length) in int-sized pieces.
bool update_all(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> in, std::uint8_t* out,
                bool encrypt) {
  // Input and output advance by the same `done`, so message byte i lands at out[i]. An empty input
  // skips the loop and succeeds.
  for (std::size_t done = 0; done < in.size();) {
    const std::size_t piece = std::min(in.size() - done, kMaxPiece);
    int written = 0;
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done,
                                               static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done,
                                               static_cast<int>(piece));
    // A short write would leave a gap in the output, so it counts as a failure just like a non-1
    // return.
    if (ok != 1 || static_cast<std::size_t>(written) != piece) return false;
    done += piece;
  }
  return true;
}

// Feeds the associated data, in pieces.
bool add_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  for (std::size_t done = 0; done < aad.size();) {
    const std::size_t piece = std::min(aad.size() - done, kMaxPiece);
    int written = 0;
    // A null output pointer makes OpenSSL treat the bytes as associated data, which is
    // authenticated but not encrypted. Nothing is written, so `written` is not checked.
    const int ok = encrypt ? EVP_EncryptUpdate(ctx, nullptr, &written, aad.data() + done,
                                               static_cast<int>(piece))
                           : EVP_DecryptUpdate(ctx, nullptr, &written, aad.data() + done,
                                               static_cast<int>(piece));
    if (ok != 1) return false;
    done += piece;
  }
  return true;
}

CipherCtx start_cipher(std::span<const std::uint8_t, kAeadKeySize> key,
                       std::span<const std::uint8_t, kAeadNonceSize> nonce, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // Returning an empty handle lets the callers test for failure. When the init step below fails,
  // the handle frees the context as the function returns.
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                              key.data(), nonce.data())
                         : EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr,
                                              key.data(), nonce.data());
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

bool hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  openssl::Kdf kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return false;
  openssl::KdfCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  // This is a writable array because the param constructor takes char*. The length 0 lets OpenSSL
  // measure the string itself.
  char digest[] = "SHA256";
  // There are five slots: digest, key, optional salt, optional info and the end marker.
  OSSL_PARAM params[5];
  std::size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, ikm);
  // An absent salt is HashLen zero bytes, the same as an empty one.
  if (!salt.empty()) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  // An empty info is left out rather than passed as a zero-length octet string.
  if (!info.empty()) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1) return true;
  // A failed derive may leave partial output, so `out` is wiped before failure is reported.
  wipe(out);
  return false;
}

bool hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message,
                 Sha256& out) {
  // An empty span may carry a null data pointer. Pointing at this byte with length 0 gives OpenSSL
  // a real address while the key stays empty.
  static const std::uint8_t kNoKey = 0;
  std::size_t size = 0;
  const bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
                            key.empty() ? &kNoKey : key.data(), key.size(), message.data(),
                            message.size(), out.data(), out.size(), &size) != nullptr;
  // The call succeeds only when OpenSSL wrote a full 32-byte MAC.
  return ok && size == out.size();
}

bool aead_seal(std::span<const std::uint8_t, kAeadKeySize> key,
               std::span<const std::uint8_t, kAeadNonceSize> nonce,
               std::span<const std::uint8_t> plaintext, std::span<const std::uint8_t> aad,
               std::span<std::uint8_t> out) {
  // This is checked before any OpenSSL work, so an over-long plaintext never reaches the cipher.
  if (plaintext.size() > kAeadMaxPlaintext) return false;
  // For example, a 100-byte plaintext needs an `out` of exactly 116 bytes: ciphertext goes in
  // out[0..99] and the tag in out[100..115].
  if (out.size() != plaintext.size() + kAeadTagSize) return false;
  CipherCtx ctx = start_cipher(key, nonce, true);
  // The associated data must go in before the plaintext. The short-circuit stops at the first step
  // that fails.
  if (!ctx || !add_aad(ctx.get(), aad, true) ||
      !update_all(ctx.get(), plaintext, out.data(), true)) {
    return false;
  }
  // The stream cipher has nothing left for Final to write.
  std::uint8_t rest[kAeadTagSize];
  int final_len = 0;
  // Final has to run before the tag can be read.
  if (EVP_EncryptFinal_ex(ctx.get(), rest, &final_len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize,
                             out.data() + plaintext.size()) == 1;
}

bool aead_open(std::span<const std::uint8_t, kAeadKeySize> key,
               std::span<const std::uint8_t, kAeadNonceSize> nonce,
               std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad,
               std::span<std::uint8_t> out) {
  if (sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) return false;
  // A `sealed` of exactly 16 bytes gives an empty ciphertext and an empty `out`, and it still has
  // its tag checked.
  const auto ciphertext = sealed.first(sealed.size() - kAeadTagSize);
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy(sealed.end() - kAeadTagSize, sealed.end(), tag.begin());
  CipherCtx ctx = start_cipher(key, nonce, false);
  std::uint8_t rest[kAeadTagSize];
  int final_len = 0;
  const bool ok = ctx && add_aad(ctx.get(), aad, false) &&
                  update_all(ctx.get(), ciphertext, out.data(), false) &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx.get(), rest, &final_len) == 1;
  // Bytes that did not authenticate are not left behind in `out`.
  if (!ok) wipe(out);
  return ok;
}

bool equal_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Different lengths return false at once, so only equal-length inputs reach the constant-time
  // compare.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void openssl_failed(const char* what) {
  std::fprintf(stderr, "fatal: OpenSSL failed: %s\n", what);
  std::abort();
}

}  // namespace vellmark::crypto
