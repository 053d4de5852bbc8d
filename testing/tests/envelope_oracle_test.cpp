#include "testing/envelope_oracle.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "crypto/envelope.h"

namespace vellmark::testing {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The oracle and the endpoint's own envelope agree, so a test may trust
// the oracle's verdict on what the endpoint sends.
TEST(EnvelopeOracle, OpensWhatTheEndpointSealsAndNothingElse) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(3 * i + 1);
  const auto sealed = crypto::envelope::seal_envelope(key, bytes("the alert body"), bytes("aad-1"));
  ASSERT_TRUE(sealed);

  const auto opened = open_envelope_independently(key, *sealed, bytes("aad-1"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "the alert body");

  EXPECT_FALSE(open_envelope_independently(key, *sealed, bytes("aad-2")));
  auto other_key = key;
  other_key[0] ^= 1;
  EXPECT_FALSE(open_envelope_independently(other_key, *sealed, bytes("aad-1")));
  auto flipped = *sealed;
  flipped.back() ^= 1;
  EXPECT_FALSE(open_envelope_independently(key, flipped, bytes("aad-1")));
  EXPECT_FALSE(open_envelope_independently(key, std::span(*sealed).first(28), bytes("aad-1")));
}

// What the oracle seals, as the control plane would, the endpoint opens; each
// envelope has a nonce of its own.
TEST(EnvelopeOracle, SealsWhatTheEndpointOpens) {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  const auto sealed = seal_envelope_independently(key, bytes("{\"policy\":1}"), bytes("family-config:v1"));
  const auto again = seal_envelope_independently(key, bytes("{\"policy\":1}"), bytes("family-config:v1"));
  ASSERT_TRUE(sealed && again);
  EXPECT_EQ(sealed->size(), 12u + 29u);
  EXPECT_NE(*sealed, *again);

  const auto opened = crypto::envelope::open_envelope(key, *sealed, bytes("family-config:v1"));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), "{\"policy\":1}");
  EXPECT_FALSE(crypto::envelope::open_envelope(key, *sealed, bytes("byok:v1")));

  const auto empty = seal_envelope_independently(key, {}, bytes("byok:v1"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 29u);
  EXPECT_TRUE(crypto::envelope::open_envelope(key, *empty, bytes("byok:v1")));
}

}  // namespace
}  // namespace vellmark::testing
