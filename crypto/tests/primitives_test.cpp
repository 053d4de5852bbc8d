#include "crypto/primitives.h"

#include "crypto/tests/vectors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellmark::crypto {
namespace {

namespace tv = testing_vectors;
using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t, kAeadKeySize> key_span(const Bytes& b) {
  return std::span<const std::uint8_t, kAeadKeySize>(b.data(), kAeadKeySize);
}
std::span<const std::uint8_t, kAeadNonceSize> nonce_span(const Bytes& b) {
  return std::span<const std::uint8_t, kAeadNonceSize>(b.data(), kAeadNonceSize);
}
Bytes hex(const nlohmann::json& j) { return tv::unhex(j.get<std::string>()); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Hkdf, Rfc5869Sha256Cases) {
  const auto vectors = tv::load("rfc/rfc5869_hkdf_vectors.json");
  int cases = 0;
  for (const auto& c : vectors["cases"]) {
    if (c["hash"] != "SHA-256") continue;
    SCOPED_TRACE(c["tc"].get<int>());
    ++cases;
    const Bytes salt = c["salt"].is_null() ? Bytes{} : hex(c["salt"]);
    Bytes okm(c["L"].get<std::size_t>());
    ASSERT_TRUE(hkdf_sha256(salt, hex(c["ikm"]), hex(c["info"]), okm));
    EXPECT_EQ(okm, hex(c["okm"]));
  }
  EXPECT_EQ(cases, 3);
}

TEST(Hkdf, WycheproofCasesIncludingOversizedOutput) {
  const auto vectors = tv::load("wycheproof/hkdf_sha256_test.json");
  for (const auto& group : vectors["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      Bytes okm(t["size"].get<std::size_t>());
      const bool ok = hkdf_sha256(hex(t["salt"]), hex(t["ikm"]), hex(t["info"]), okm);
      if (t["result"] == "invalid") {
        EXPECT_FALSE(ok);
      } else {
        ASSERT_TRUE(ok);
        EXPECT_EQ(okm, hex(t["okm"]));
      }
    }
  }
}

TEST(Hmac, WycheproofSha256IncludingTruncatedTags) {
  const auto vectors = tv::load("wycheproof/hmac_sha256_test.json");
  for (const auto& group : vectors["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      Sha256 mac{};
      ASSERT_TRUE(hmac_sha256(hex(t["key"]), hex(t["msg"]), mac));
      const Bytes tag = hex(t["tag"]);
      const bool match = std::equal(tag.begin(), tag.end(), mac.begin());
      EXPECT_EQ(match, t["result"] == "valid");
    }
  }
}

TEST(Aead, Rfc8439Cases) {
  const auto vectors = tv::load("rfc/rfc8439_aead_vectors.json");
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const Bytes key = hex(c["key"]), nonce = hex(c["nonce"]), aad = hex(c["aad"]);
    const Bytes plaintext = hex(c["plaintext"]);
    const Bytes sealed = concat(hex(c["ciphertext"]), hex(c["tag"]));
    Bytes out(plaintext.size() + kAeadTagSize);
    ASSERT_TRUE(aead_seal(key_span(key), nonce_span(nonce), plaintext, aad, out));
    EXPECT_EQ(out, sealed);
    Bytes back(plaintext.size());
    ASSERT_TRUE(aead_open(key_span(key), nonce_span(nonce), sealed, aad, back));
    EXPECT_EQ(back, plaintext);
  }
}

TEST(Aead, WycheproofCasesWithTwelveByteNonces) {
  const auto vectors = tv::load("wycheproof/chacha20_poly1305_test.json");
  int checked = 0;
  for (const auto& group : vectors["testGroups"]) {
    if (group["ivSize"] != 96) continue;  // the interface takes only 12-byte nonces
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      ++checked;
      const Bytes key = hex(t["key"]), nonce = hex(t["iv"]), aad = hex(t["aad"]);
      const Bytes msg = hex(t["msg"]);
      const Bytes sealed = concat(hex(t["ct"]), hex(t["tag"]));
      Bytes opened(sealed.size() - kAeadTagSize);
      const bool ok = aead_open(key_span(key), nonce_span(nonce), sealed, aad, opened);
      if (t["result"] == "valid") {
        ASSERT_TRUE(ok);
        EXPECT_EQ(opened, msg);
        Bytes resealed(msg.size() + kAeadTagSize);
        ASSERT_TRUE(aead_seal(key_span(key), nonce_span(nonce), msg, aad, resealed));
        EXPECT_EQ(resealed, sealed);
      } else {
        EXPECT_FALSE(ok);
        EXPECT_TRUE(std::all_of(opened.begin(), opened.end(), [](auto b) { return b == 0; }));
      }
    }
  }
  EXPECT_GT(checked, 300);
}

TEST(Aead, RefusesInputShorterThanTag) {
  const Bytes key(32, 1), nonce(12, 2), sealed(15, 0);
  Bytes out;
  EXPECT_FALSE(aead_open(key_span(key), nonce_span(nonce), sealed, {}, out));
}

}  // namespace
}  // namespace vellmark::crypto
