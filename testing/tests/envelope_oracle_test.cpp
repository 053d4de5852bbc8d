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

}  // namespace
}  // namespace vellmark::testing
