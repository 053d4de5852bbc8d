/*
 * Builds a CryptoError's display text: a fixed text for some kinds, a prefix plus the stored
 * detail for Encrypt, Decrypt, Mnemonic and Encoding, and both lengths for InvalidKeyLength.
 */
#include "crypto/crypto_error.h"

#include <fmt/format.h>

namespace vellmark::crypto {

std::string CryptoError::display() const {
  switch (kind_) {
    case Kind::RandomSource: return "random source failure";
    case Kind::Encrypt: return "age encryption failed: " + text_;
    case Kind::Decrypt: return "age decryption failed: " + text_;
    case Kind::AadMismatch: return "associated data mismatch on decrypt";
    case Kind::Mnemonic: return "mnemonic: " + text_;
    case Kind::Encoding: return "encoding: " + text_;
    case Kind::InvalidKeyLength:
      return fmt::format("invalid key length: expected {}, got {}", expected_, got_);
  }
  return "crypto error";
}

}  // namespace vellmark::crypto
