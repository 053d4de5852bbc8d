/*
 * Tests the X25519 Identity against the RFC 7748 and Wycheproof vectors. It also covers the age
 * identity text's form and round trip, each parse failure with its error text, and working with
 * the age-keygen command in both directions. Vectors come from JSON files read through the
 * testing_vectors helpers, and the last test runs age-keygen in a temporary folder.
 */
#include "crypto/x25519.h"

#include "crypto/bech32.h"
#include "crypto/tests/cli.h"
#include "crypto/tests/vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace vellmark::crypto::x25519 {
namespace {

namespace tv = testing_vectors;
namespace cli = testing_cli;

// Takes the first 32 bytes, so the vector must hold at least that many, since copy_n does not
// check the source length.
Key key_of(const std::vector<std::uint8_t>& bytes) {
  Key k{};
  std::copy_n(bytes.begin(), k.size(), k.begin());
  return k;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The value of the "# public key: " comment that age-keygen writes.
std::string public_key_comment(const std::string& keygen_output) {
  const std::string marker = "# public key: ";
  const auto at = keygen_output.find(marker);
  if (at == std::string::npos) return {};
  const auto end = keygen_output.find('\n', at);
  // When no newline follows, end is npos and the computed length becomes a huge value, which
  // substr clamps to the rest of the text.
  return keygen_output.substr(at + marker.size(), end - at - marker.size());
}

TEST(X25519, Rfc7748KeyAgreement) {
  const auto v = tv::load("rfc/rfc7748_x25519_vectors.json")["x25519_dh"];
  const auto alice = Identity::from_secret(key_of(tv::unhex(v["alice_private"].get<std::string>())));
  const auto bob = Identity::from_secret(key_of(tv::unhex(v["bob_private"].get<std::string>())));
  EXPECT_EQ(alice.public_key(), key_of(tv::unhex(v["alice_public"].get<std::string>())));
  EXPECT_EQ(bob.public_key(), key_of(tv::unhex(v["bob_public"].get<std::string>())));
  const auto shared = key_of(tv::unhex(v["shared"].get<std::string>()));
  EXPECT_EQ(alice.shared_secret(bob.public_key()), shared);
  EXPECT_EQ(bob.shared_secret(alice.public_key()), shared);
}

TEST(X25519, WycheproofSharedSecretsAndZeroResultsRefused) {
  const auto vectors = tv::load("wycheproof/x25519_test.json");
  int zero_cases = 0;
  for (const auto& group : vectors["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].get<int>());
      const auto id = Identity::from_secret(key_of(tv::unhex(t["private"].get<std::string>())));
      const auto got = id.shared_secret(key_of(tv::unhex(t["public"].get<std::string>())));
      const auto& flags = t["flags"];
      // Cases flagged ZeroSharedSecret produce an all-zero result, and shared_secret must refuse
      // them rather than return that value.
      if (std::find(flags.begin(), flags.end(), "ZeroSharedSecret") != flags.end()) {
        ++zero_cases;
        EXPECT_FALSE(got);
      } else {
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, key_of(tv::unhex(t["shared"].get<std::string>())));
      }
    }
  }
  // Fails if no case carried the flag, for example if the flag name stopped matching, which would
  // leave the refusal branch untested.
  EXPECT_GT(zero_cases, 0);
}

TEST(X25519, IdentityTextIsUpperCaseAgeFormAndParsesBack) {
  const auto id = Identity::generate();
  const std::string text = id.to_text();
  // The 16 characters of prefix and separator, 52 for the 256 secret bits at 5 bits each, and 6 of
  // checksum make 74.
  EXPECT_EQ(text.size(), 74u);
  EXPECT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  EXPECT_EQ(text, upper(text));
  EXPECT_TRUE(id.recipient().starts_with("age1"));

  // The parser must accept the all-lower-case form as well as the upper-case text that to_text
  // writes.
  for (const std::string& form : {text, lower(text)}) {
    auto parsed = Identity::parse(form);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_TRUE(std::ranges::equal(parsed->secret(), id.secret()));
    EXPECT_EQ(parsed->public_key(), id.public_key());
  }
}

TEST(X25519, IdentityParseFailures) {
  const std::string text = Identity::generate().to_text();
  std::string mixed = text;
  // Lower-casing one letter makes the text mixed case, which Bech32 forbids.
  mixed[1] = 'g';  // "AgE-SECRET-KEY-1..."
  std::string bad_checksum = text;
  // Choosing between two letters guarantees that the last checksum character actually changes.
  bad_checksum.back() = bad_checksum.back() == 'Q' ? 'P' : 'Q';
  struct Case { std::string text; std::string_view error; };
  const Case cases[] = {
      {text + "\n", kInvalidBech32},
      {text + "\r\n", kInvalidBech32},
      {" " + text, kInvalidBech32},
      {mixed, kInvalidBech32},
      {bad_checksum, kInvalidBech32},
      {"", kInvalidBech32},
      {Identity::generate().recipient(), kIncorrectHrp},
      {upper(bech32::encode_bytes("age-secret-key-x", std::vector<std::uint8_t>(32, 1))), kIncorrectHrp},
      {upper(bech32::encode_bytes("age-secret-key-", std::vector<std::uint8_t>(31, 1))), kIncorrectLength},
      {upper(bech32::encode_bytes("age-secret-key-", std::vector<std::uint8_t>(33, 1))), kIncorrectLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = Identity::parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), CryptoError::encoding(std::string(c.error)));
    EXPECT_EQ(parsed.error().display(), "encoding: " + std::string(c.error));
  }
}

TEST(X25519, AgeKeygenAgreesOnBothTexts) {
  cli::TempDir dir;
  // Ours, read by age-keygen.
  const auto ours = Identity::generate();
  const auto our_file = dir.write("ours.txt", ours.to_text() + "\n");
  auto derived = cli::run("age-keygen -y " + cli::quoted(our_file));
  ASSERT_EQ(derived.status, 0);
  EXPECT_EQ(derived.out, ours.recipient() + "\n");

  // age-keygen's, read by us.
  const auto their_file = dir.path() / "theirs.txt";
  // Its stderr output is discarded, and only the exit status and the file it writes are checked.
  ASSERT_EQ(cli::run("age-keygen -o " + cli::quoted(their_file) + " 2>/dev/null").status, 0);
  const auto content = cli::read_file(their_file);
  const std::string keygen_text(content.begin(), content.end());
  std::string secret_line;
  // Scans every line and keeps the last one that starts with the identity prefix, skipping the
  // comment lines written around it.
  for (std::size_t at = 0; at < keygen_text.size();) {
    const auto end = keygen_text.find('\n', at);
    const std::string line = keygen_text.substr(at, end - at);
    if (line.starts_with("AGE-SECRET-KEY-")) secret_line = line;
    at = end == std::string::npos ? keygen_text.size() : end + 1;
  }
  auto theirs = Identity::parse(secret_line);
  ASSERT_TRUE(theirs) << theirs.error().display();
  // The recipient derived from their secret must equal the public key in age-keygen's comment, and
  // re-encoding must reproduce their text byte for byte.
  EXPECT_EQ(theirs->recipient(), public_key_comment(keygen_text));
  EXPECT_EQ(theirs->to_text(), secret_line);
}

}  // namespace
}  // namespace vellmark::crypto::x25519
