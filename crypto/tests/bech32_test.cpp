/*
 * Tests the Bech32 codec against the valid and invalid string vectors and the segwit address
 * vectors loaded from the BIP 173 JSON file. It also checks convert_bits when regrouping 5-bit
 * values into bytes, the refusal of blanks and line ends, the length limit with its kNoLimit
 * override, and byte round trips at many lengths.
 */
#include "crypto/bech32.h"

#include "crypto/tests/vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace vellmark::crypto::bech32 {
namespace {

namespace tv = testing_vectors;

std::string lower(std::string s) {
  // The cast to unsigned char keeps tolower defined for any char value.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(Bech32, OfficialValidTextsDecodeAndReencode) {
  const auto vectors = tv::load("bech32/bip173_vectors.json");
  for (const auto& v : vectors["valid_bech32"]) {
    const std::string text = v.get<std::string>();
    SCOPED_TRACE(text);
    auto decoded = decode(text);
    ASSERT_TRUE(decoded) << describe(decoded.error());
    // encode always emits lower case, while valid vectors may be upper case, so the input is
    // lowered before comparing.
    EXPECT_EQ(encode(decoded->hrp, decoded->data), lower(text));
  }
}

TEST(Bech32, OfficialInvalidTextsFail) {
  const auto vectors = tv::load("bech32/bip173_vectors.json");
  for (const auto& v : vectors["invalid_bech32"]) {
    const std::string text = v["string"].get<std::string>();
    SCOPED_TRACE(v["reason"].get<std::string>());
    EXPECT_FALSE(decode(text));
  }
  // Checksum and mixed-case failures of the address set apply to plain Bech32.
  EXPECT_EQ(decode("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5").error(), DecodeError::BadChecksum);
  // An upper-case 'L' in an otherwise lower-case string must fail as mixed case.
  EXPECT_EQ(decode("tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3q0sL5k7").error(),
            DecodeError::MixedCase);
}

TEST(Bech32, RegroupingToBytesMatchesWitnessPrograms) {
  const auto vectors = tv::load("bech32/bip173_vectors.json");
  for (const auto& v : vectors["segwit_valid"]) {
    const std::string address = v["address"].get<std::string>();
    SCOPED_TRACE(address);
    auto decoded = decode(address);
    ASSERT_TRUE(decoded);
    // The first value is the witness version; the rest regroups into the
    // program, which the script holds after its two leading bytes.
    const std::span<const std::uint8_t> values(decoded->data);
    // Padding is false, so leftover bits must be zero and fewer than 8, or regrouping fails.
    auto program = convert_bits(values.subspan(1), 5, 8, false);
    ASSERT_TRUE(program);
    const auto script = tv::unhex(v["scriptPubKey"].get<std::string>());
    EXPECT_EQ(*program, std::vector<std::uint8_t>(script.begin() + 2, script.end()));
  }
}

TEST(Bech32, RegroupingRefusesLoosePadding) {
  for (const char* address : {"bc1zw508d6qejxtdg4y5r3zarvaryvqyzf3du",
                              "tb1qrp33g0q5c5txsp9arysrx4k6zdkfs4nce4xj0gdcccefvpysxf3pjxtptv"}) {
    SCOPED_TRACE(address);
    auto decoded = decode(address);
    ASSERT_TRUE(decoded);
    const std::span<const std::uint8_t> values(decoded->data);
    // These addresses pass the checksum, so the failure comes only from regrouping their witness
    // program.
    EXPECT_EQ(convert_bits(values.subspan(1), 5, 8, false).error(), DecodeError::InvalidPadding);
  }
}

TEST(Bech32, RefusesBlanksLineEndsAndLength) {
  const std::string good = encode_bytes("age", std::vector<std::uint8_t>(32, 7));
  ASSERT_TRUE(decode_bytes(good));
  // Whitespace at either end or inside the text, and any line end, fails as an invalid character
  // rather than being trimmed.
  for (const std::string& bad : {good + "\n", good + "\r\n", " " + good, good + " ",
                                 good.substr(0, 10) + " " + good.substr(10)}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(decode(bad).error(), DecodeError::InvalidCharacter);
  }
  // 60 bytes become 96 five-bit values. With the 15-character prefix, the separator and the
  // 6-character checksum the text is 118 characters long, which the default limit refuses.
  const std::string long_text = encode_bytes("age-secret-key-", std::vector<std::uint8_t>(60, 1));
  EXPECT_EQ(decode(long_text).error(), DecodeError::TooLong);
  EXPECT_TRUE(decode(long_text, kNoLimit));
}

TEST(Bech32, BytesRoundTripAtEveryLength) {
  // Lengths 0 to 39 give every remainder of 8n bits over 5-bit groups, so every padding case is
  // covered.
  for (std::size_t n = 0; n < 40; ++n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(0xff - i * 13);
    auto back = decode_bytes(encode_bytes("x", bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->hrp, "x");
    EXPECT_EQ(back->data, bytes);
  }
}

}  // namespace
}  // namespace vellmark::crypto::bech32
