#include "crypto/ed25519.h"

#include "crypto/base64.h"
#include "crypto/tests/cli.h"
#include "crypto/tests/vectors.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellmark::crypto::ed25519 {
namespace {

namespace tv = testing_vectors;
namespace cli = testing_cli;
using Bytes = std::vector<std::uint8_t>;

Seed seed_of(const Bytes& b) {
  Seed s{};
  std::copy_n(b.begin(), s.size(), s.begin());
  return s;
}

Bytes hex(const nlohmann::json& j) { return tv::unhex(j.get<std::string>()); }

// PEM text of DER bytes under `label`, 64 base64 characters a line.
std::string pem_of(const Bytes& der, std::string_view label = "PRIVATE KEY") {
  const std::string body = base64::encode(der);
  std::string pem = "-----BEGIN " + std::string(label) + "-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END " + std::string(label) + "-----\n";
}

// The DER under a PEM text (the test's own reading, for building variants).
Bytes der_of(const std::string& pem) {
  std::string body;
  std::size_t at = pem.find('\n') + 1;
  while (true) {
    const auto end = pem.find('\n', at);
    const std::string line = pem.substr(at, end - at);
    if (line.starts_with("-----END")) break;
    body += line;
    at = end + 1;
  }
  return base64::decode(body).value();
}

const Seed kSeed = seed_of(tv::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));

TEST(Ed25519, Rfc8032KeysAndSignatures) {
  const auto vectors = tv::load("rfc/rfc8032_ed25519_vectors.json");
  for (const auto& c : vectors["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const auto key = SigningKey::from_seed(seed_of(hex(c["secret_key"])));
    const Bytes public_key = hex(c["public_key"]);
    EXPECT_TRUE(std::ranges::equal(key.public_key(), public_key));
    const Bytes message = hex(c["message"]);
    const Signature signature = key.sign(message);
    EXPECT_TRUE(std::ranges::equal(signature, hex(c["signature"])));
    EXPECT_TRUE(verify(key.public_key(), message, signature));
  }
}

TEST(Ed25519, WycheproofVerification) {
  const auto vectors = tv::load("wycheproof/ed25519_test.json");
  int checked = 0;
  for (const auto& group : vectors["testGroups"]) {
    const Bytes pk = hex(group["publicKey"]["pk"]);
    ASSERT_EQ(pk.size(), kPublicKeySize);
    const std::span<const std::uint8_t, kPublicKeySize> public_key(pk.data(), kPublicKeySize);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      EXPECT_EQ(verify(public_key, std::span<const std::uint8_t>(hex(t["msg"])), hex(t["sig"])),
                t["result"] == "valid");
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(Ed25519, AlteredMessageOrSignatureFailsToVerify) {
  const auto key = SigningKey::from_seed(kSeed);
  const Signature signature = key.sign(std::string_view("endpoint:1700000000"));
  EXPECT_TRUE(verify(key.public_key(), std::string_view("endpoint:1700000000"), signature));
  EXPECT_FALSE(verify(key.public_key(), std::string_view("endpoint:1700000001"), signature));
  Signature flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(verify(key.public_key(), std::string_view("endpoint:1700000000"), flipped));
  EXPECT_FALSE(verify(key.public_key(), std::string_view("endpoint:1700000000"),
                      std::span(signature).first(63)));
  const auto other = SigningKey::generate();
  EXPECT_FALSE(verify(other.public_key(), std::string_view("endpoint:1700000000"), signature));
}

PublicKey key_of(std::string_view hex_text) {
  PublicKey key{};
  const Bytes bytes = tv::unhex(hex_text);
  std::copy_n(bytes.begin(), key.size(), key.begin());
  return key;
}

TEST(Ed25519, PointDecodingFollowsRfc8032) {
  struct Case {
    const char* name;
    const char* key;
    bool valid;
  };
  const Case cases[] = {
      {"RFC 8032 test 1 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
      {"identity (y = 1, x = 0)", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 2: x^2 has no root", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 1 with the sign bit: x = 0 has no negative", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1, x = 0 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_point(key_of(c.key)), c.valid) << c.name;
  }
}

// The CCTV edge-case keys are all points of the curve, some of them encoded
// non-canonically (y at or above p, or x = 0 with the sign bit): exactly those
// fail to decode.
TEST(Ed25519, CctvKeysDecodeUnlessNonCanonical) {
  const auto vectors = tv::load("ed25519-cctv/ed25519vectors.json");
  int non_canonical = 0;
  for (const auto& v : vectors) {
    const auto flags = v.value("flags", nlohmann::json::array());
    const bool is_non_canonical = std::ranges::count(flags, "non_canonical_A") > 0;
    non_canonical += is_non_canonical ? 1 : 0;
    EXPECT_EQ(is_valid_point(key_of(v["key"].get<std::string>())), !is_non_canonical) << v["number"];
  }
  EXPECT_GT(non_canonical, 100);
}

TEST(Pkcs8, OpensslGeneratedKeyIsReadAndSignsVerifiably) {
  cli::TempDir dir;
  const auto key_file = dir.path() / "key.pem";
  const auto pub_file = dir.path() / "pub.pem";
  ASSERT_EQ(cli::run("openssl genpkey -algorithm ed25519 -out " + cli::quoted(key_file)).status, 0);
  ASSERT_EQ(cli::run("openssl pkey -in " + cli::quoted(key_file) + " -pubout -out " + cli::quoted(pub_file))
                .status,
            0);
  const auto pem_bytes = cli::read_file(key_file);
  const std::string pem(pem_bytes.begin(), pem_bytes.end());

  auto key = signing_key_from_pkcs8_pem(pem);
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string message = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2:1765880000";
  const auto msg_file = dir.write("msg", message);
  const Signature signature = key->sign(message);
  const auto sig_file = dir.write("sig", std::span<const std::uint8_t>(signature));
  EXPECT_EQ(cli::run("openssl pkeyutl -verify -pubin -inkey " + cli::quoted(pub_file) +
                     " -rawin -in " + cli::quoted(msg_file) + " -sigfile " + cli::quoted(sig_file) +
                     " >/dev/null")
                .status,
            0);

  // Our writer's form of the same key (v2) is read back to the same key, and
  // OpenSSL's DER parser sees the structure it should.
  const std::string v2 = signing_key_to_pkcs8_pem(*key);
  auto again = signing_key_from_pkcs8_pem(v2);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->public_key(), key->public_key());
  EXPECT_EQ(again->sign(message), signature);
  const auto v2_file = dir.write("v2.pem", v2);
  const auto parsed = cli::run("openssl asn1parse -in " + cli::quoted(v2_file));
  ASSERT_EQ(parsed.status, 0);
  EXPECT_NE(parsed.out.find("INTEGER           :01"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("ED25519"), std::string::npos) << parsed.out;
  EXPECT_NE(parsed.out.find("cont [ 1 ]"), std::string::npos) << parsed.out;
}

TEST(Pkcs8, WriterMakesTheVersion2Layout) {
  const auto key = SigningKey::from_seed(kSeed);
  const std::string pem = signing_key_to_pkcs8_pem(key);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("\n-----END PRIVATE KEY-----\n"));
  Bytes expected = tv::unhex("3051020101300506032b657004220420");
  expected.insert(expected.end(), kSeed.begin(), kSeed.end());
  expected.insert(expected.end(), {0x81, 0x21, 0x00});
  expected.insert(expected.end(), key.public_key().begin(), key.public_key().end());
  EXPECT_EQ(der_of(pem), expected);
}

TEST(Pkcs8, LayoutVariantsOfTheSameKey) {
  const auto key = SigningKey::from_seed(kSeed);
  Bytes v1 = tv::unhex("302e020100300506032b657004220420");
  v1.insert(v1.end(), kSeed.begin(), kSeed.end());
  Bytes v2_without_public = tv::unhex("302e020101300506032b657004220420");
  v2_without_public.insert(v2_without_public.end(), kSeed.begin(), kSeed.end());
  Bytes v1_with_attributes = tv::unhex("3030020100300506032b657004220420");
  v1_with_attributes.insert(v1_with_attributes.end(), kSeed.begin(), kSeed.end());
  v1_with_attributes.insert(v1_with_attributes.end(), {0xa0, 0x00});
  std::string crlf;
  for (char c : signing_key_to_pkcs8_pem(key)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const std::string v2_pem = signing_key_to_pkcs8_pem(key);
  const std::string one_line =
      "-----BEGIN PRIVATE KEY-----\n" + base64::encode(der_of(v2_pem)) + "\n-----END PRIVATE KEY-----";

  for (const std::string& pem : {pem_of(v1), pem_of(v2_without_public), pem_of(v1_with_attributes),
                                 crlf, "\n  " + v2_pem + "\n\n", one_line}) {
    SCOPED_TRACE(pem);
    auto read = signing_key_from_pkcs8_pem(pem);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->public_key(), key.public_key());
  }
}

TEST(Pkcs8, RefusedTextsAndTheirErrors) {
  const auto key = SigningKey::from_seed(kSeed);
  const Bytes v2 = der_of(signing_key_to_pkcs8_pem(key));
  auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = v2;
    b[at] = value;
    return b;
  };
  Bytes v1_with_public = v2;
  v1_with_public[4] = 0x00;
  Bytes trailing = v2;
  trailing.push_back(0x00);
  Bytes short_seed = tv::unhex("302d020100300506032b65700421041f");
  short_seed.insert(short_seed.end(), kSeed.begin(), kSeed.end() - 1);
  Bytes truncated(v2.begin(), v2.end() - 5);

  cli::TempDir dir;
  auto openssl_key = [&](const std::string& algorithm) {
    const auto file = dir.path() / (algorithm + ".pem");
    EXPECT_EQ(cli::run("openssl genpkey -algorithm " + algorithm + " " +
                       (algorithm == "EC" ? "-pkeyopt ec_paramgen_curve:P-256 " : "") + "-out " +
                       cli::quoted(file))
                  .status,
              0);
    const auto bytes = cli::read_file(file);
    return std::string(bytes.begin(), bytes.end());
  };
  const std::string v2_pem = signing_key_to_pkcs8_pem(key);
  std::string broken_base64 = v2_pem;
  broken_base64[30] = '!';

  const struct {
    std::string pem;
    std::string error;
  } cases[] = {
      {"", "not a PEM text (no BEGIN line)"},
      {"MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g", "not a PEM text (no BEGIN line)"},
      {pem_of(v2, "EC PRIVATE KEY"), "PEM label is \"EC PRIVATE KEY\", expected \"PRIVATE KEY\""},
      {pem_of(v2, "ENCRYPTED PRIVATE KEY"),
       "PEM label is \"ENCRYPTED PRIVATE KEY\", expected \"PRIVATE KEY\""},
      {v2_pem.substr(0, v2_pem.find("-----END")), "PEM END line missing or not matching the BEGIN line"},
      {v2_pem + "-----BEGIN PRIVATE KEY-----\n", "text after the PEM END line"},
      {broken_base64, "PEM body is not valid base64"},
      {pem_of(truncated), "not a PKCS#8 private key (malformed DER)"},
      {pem_of(trailing), "trailing data after the PKCS#8 private key"},
      {pem_of(changed(4, 0x02)), "unsupported PKCS#8 version (only v1 and v2 are read)"},
      {pem_of(changed(11, 0x6e)), "PKCS#8 key algorithm is not Ed25519"},
      {pem_of(short_seed), "Ed25519 private key is not 32 bytes"},
      {pem_of(v1_with_public), "PKCS#8 v1 private key carries a public key"},
      {pem_of(changed(82, v2[82] ^ 1)), "PKCS#8 public key does not belong to the private key"},
      {pem_of(changed(50, 0x01)), "not a PKCS#8 private key (malformed DER)"},  // unused bits
      {openssl_key("EC"), "PKCS#8 key algorithm is not Ed25519"},
      {openssl_key("x25519"), "PKCS#8 key algorithm is not Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pem);
    auto read = signing_key_from_pkcs8_pem(c.pem);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace vellmark::crypto::ed25519
