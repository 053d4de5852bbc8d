#pragma once
// CryptoError: the error values of this library (envelope, family-key
// unwrap, identity texts). Its display text becomes one link of a
// vellmark::Error chain, or the payload of an endpoint error.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace vellmark::crypto {

class CryptoError {
 public:
  enum class Kind {
    RandomSource,      // "random source failure"
    Encrypt,           // "age encryption failed: {text}"
    Decrypt,           // "age decryption failed: {text}"
    AadMismatch,       // "associated data mismatch on decrypt"
    Mnemonic,          // "mnemonic: {text}"
    Encoding,          // "encoding: {text}"
    InvalidKeyLength,  // "invalid key length: expected {expected}, got {got}"
  };

  static CryptoError random_source() { return CryptoError(Kind::RandomSource); }
  static CryptoError encrypt(std::string text) { return {Kind::Encrypt, std::move(text)}; }
  static CryptoError decrypt(std::string text) { return {Kind::Decrypt, std::move(text)}; }
  static CryptoError aad_mismatch() { return CryptoError(Kind::AadMismatch); }
  static CryptoError mnemonic(std::string text) { return {Kind::Mnemonic, std::move(text)}; }
  static CryptoError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
  static CryptoError invalid_key_length(std::size_t expected, std::size_t got) {
    CryptoError e(Kind::InvalidKeyLength);
    e.expected_ = expected;
    e.got_ = got;
    return e;
  }

  Kind kind() const { return kind_; }
  // The text payload of Encrypt, Decrypt, Mnemonic and Encoding (else empty).
  const std::string& text() const { return text_; }
  // The lengths of InvalidKeyLength (else 0).
  std::size_t expected() const { return expected_; }
  std::size_t got() const { return got_; }

  // The display text, as in the comments of Kind.
  std::string display() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(Kind kind) : kind_(kind) {}
  CryptoError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::size_t expected_ = 0;
  std::size_t got_ = 0;
};

}  // namespace vellmark::crypto
