#include "crypto/envelope.h"

#include "crypto/primitives.h"
#include "crypto/random.h"
#include "crypto/tests/vectors.h"

#include <gtest/gtest.h>

namespace vellmark::crypto::envelope {
namespace {

namespace tv = testing_vectors;
using Bytes = std::vector<std::uint8_t>;

const std::array<std::uint8_t, 32> kFamilyKey = [] {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}();

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }

// Made independently (Python's cryptography package) for the family key
// 00 01 .. 1f, nonce a0 .. ab, associated data "family-config:v1".
TEST(Envelope, OpensAnEnvelopeSealedByAnotherImplementation) {
  EXPECT_EQ(to_hex(derive_envelope_key(kFamilyKey)),
            "3c3c9720c45153b1226859ca8c69556f3c0cab0843a7d730213bfc817667258a");
  const Bytes sealed = tv::unhex(
      "02a0a1a2a3a4a5a6a7a8a9aaab0e8f641c40e7765ed5bde4dce854bb40d1a8954ba8efcd1efc721c70c03a95");
  auto opened = open_envelope(kFamilyKey, sealed, as_bytes(kConfigAad));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(text_of(*opened), R"({"taxonomy":[]})");
}

TEST(Envelope, SealsWithFreshNonceAndOpens) {
  const std::string_view plaintext = "sk-parent-key";
  auto first = seal_envelope(kFamilyKey, as_bytes(plaintext), as_bytes(kByokAad));
  auto second = seal_envelope(kFamilyKey, as_bytes(plaintext), as_bytes(kByokAad));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), plaintext.size() + 29);
  EXPECT_EQ((*first)[0], 0x02);
  EXPECT_NE(*first, *second);
  for (const Bytes& sealed : {*first, *second}) {
    auto opened = open_envelope(kFamilyKey, sealed, as_bytes(kByokAad));
    ASSERT_TRUE(opened);
    EXPECT_EQ(text_of(*opened), plaintext);
  }
}

TEST(Envelope, EmptyPlaintextIsTwentyNineBytes) {
  auto sealed = seal_envelope(kFamilyKey, {}, as_bytes(kConfigAad));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 29u);
  auto opened = open_envelope(kFamilyKey, *sealed, as_bytes(kConfigAad));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

TEST(Envelope, OpenChecksLengthThenVersionThenTag) {
  auto good = seal_envelope(kFamilyKey, as_bytes("{}"), as_bytes(kConfigAad));
  ASSERT_TRUE(good);
  Bytes v1 = *good, vff = *good;
  v1[0] = 0x01;
  vff[0] = 0xff;
  Bytes short_v1(28, 0);
  short_v1[0] = 0x01;
  struct Case { std::string name; Bytes envelope; std::string_view aad; std::string text; };
  const Case cases[] = {
      {"empty", {}, kConfigAad, "envelope too short: 0 < 29"},
      {"28 bytes, wrong version", short_v1, kConfigAad, "envelope too short: 28 < 29"},
      {"version 1", v1, kConfigAad, "unsupported envelope version: 0x01"},
      {"version ff", vff, kConfigAad, "unsupported envelope version: 0xff"},
      {"other associated data", *good, kByokAad, "aead::Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = open_envelope(kFamilyKey, c.envelope, as_bytes(c.aad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::decrypt(c.text));
    EXPECT_EQ(r.error().display(), "age decryption failed: " + c.text);
  }
}

TEST(Envelope, EveryBitFlipAfterTheVersionAndAnotherKeyFail) {
  auto good = seal_envelope(kFamilyKey, as_bytes(R"({"a":1})"), as_bytes(kConfigAad));
  ASSERT_TRUE(good);
  for (std::size_t bit = 8; bit < good->size() * 8; ++bit) {
    Bytes flipped = *good;
    flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto r = open_envelope(kFamilyKey, flipped, as_bytes(kConfigAad));
    ASSERT_FALSE(r) << "bit " << bit;
    EXPECT_EQ(r.error(), CryptoError::decrypt("aead::Error"));
  }
  auto other_key = kFamilyKey;
  other_key[31] ^= 1;
  EXPECT_EQ(open_envelope(other_key, *good, as_bytes(kConfigAad)).error(),
            CryptoError::decrypt("aead::Error"));
}

TEST(CryptoErrorDisplay, TextsOfEveryVariant) {
  EXPECT_EQ(CryptoError::random_source().display(), "random source failure");
  EXPECT_EQ(CryptoError::encrypt("aead::Error").display(), "age encryption failed: aead::Error");
  EXPECT_EQ(CryptoError::decrypt("x").display(), "age decryption failed: x");
  EXPECT_EQ(CryptoError::aad_mismatch().display(), "associated data mismatch on decrypt");
  EXPECT_EQ(CryptoError::mnemonic("m").display(), "mnemonic: m");
  EXPECT_EQ(CryptoError::encoding("incorrect HRP").display(), "encoding: incorrect HRP");
  EXPECT_EQ(CryptoError::invalid_key_length(32, 16).display(),
            "invalid key length: expected 32, got 16");
}

}  // namespace
}  // namespace vellmark::crypto::envelope
