/*
 * Tests the base64 encoder and its padded and unpadded decoders. The checks are the RFC 4648
 * vectors, a round trip at many lengths compared with the openssl command-line tool, and the
 * refusal of non-canonical text with the right error kind and offset. The remaining checks cover
 * the message text, decoding into caller buffers and decoding to an exact size.
 */
#include "crypto/base64.h"

#include "crypto/random.h"
#include "crypto/tests/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellmark::crypto::base64 {
namespace {

using Kind = DecodeError::Kind;

// A view over the string's own bytes, with no copy.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64, Rfc4648VectorsInBothForms) {
  struct Case { std::string_view plain, padded, unpadded; };
  const Case cases[] = {
      {"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded);
    EXPECT_EQ(encode(bytes_of(c.plain)), c.padded);
    EXPECT_EQ(encode_unpadded(bytes_of(c.plain)), c.unpadded);
    // decoded_size works from the padded text, so "Zm9vYg==" gives 4.
    EXPECT_EQ(decoded_size(c.padded), c.plain.size());
    auto padded = decode(c.padded);
    ASSERT_TRUE(padded) << padded.error().message();
    EXPECT_EQ(text_of(*padded), c.plain);
    auto unpadded = decode_unpadded(c.unpadded);
    ASSERT_TRUE(unpadded) << unpadded.error().message();
    EXPECT_EQ(text_of(*unpadded), c.plain);
  }
}

TEST(Base64, AllByteValuesAndLengthsRoundTripAndMatchOpenssl) {
  std::vector<std::uint8_t> data(3 * 256 + 2);
  // Because 7 is odd, i * 7 runs through all 256 byte values in each block of 256 indices, and
  // adding i / 256 varies the blocks.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  for (std::size_t n = 0; n < 10; ++n) {
    // Dropping 0 to 9 trailing bytes covers every remainder of the length modulo 3, and so every
    // padding form.
    const std::span<const std::uint8_t> part(data.data(), data.size() - n);
    auto back = decode(encode(part));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
    auto back_unpadded = decode_unpadded(encode_unpadded(part));
    ASSERT_TRUE(back_unpadded);
    EXPECT_TRUE(std::equal(back_unpadded->begin(), back_unpadded->end(), part.begin(), part.end()));
  }
  testing_cli::TempDir dir;
  const auto file = dir.write("data.bin", data);
  // -A makes openssl write one line with no breaks, so its output can equal encode's.
  auto openssl = testing_cli::run("openssl base64 -A -in " + testing_cli::quoted(file));
  ASSERT_EQ(openssl.status, 0);
  EXPECT_EQ(openssl.out, encode(data));
}

TEST(Base64, PaddedDecoderRefusesNonCanonicalText) {
  struct Case { std::string_view text; Kind kind; std::size_t offset; };
  // The offset names the first bad character. For a bad length it is the length itself, as in
  // "Zg=" at 3. A '=' in mid-text, as in "Zm8=Zm8=", is bad padding at its position. The space and
  // CRLF cases keep a valid length of 8, so they fail as characters.
  const Case cases[] = {
      {"Zg=", Kind::InvalidLength, 3},        {"Zg", Kind::InvalidLength, 2},
      {"Zm9v\n", Kind::InvalidLength, 5},     {"Zh==", Kind::TrailingBits, 1},
      {"Zm9=", Kind::TrailingBits, 2},        {"Zg=A", Kind::InvalidPadding, 2},
      {"Z===", Kind::InvalidPadding, 1},      {"====", Kind::InvalidPadding, 0},
      {"Zm8=Zm8=", Kind::InvalidPadding, 3},  {"Zm-v", Kind::InvalidCharacter, 2},
      {"Zm9v Zg=", Kind::InvalidCharacter, 4}, {"Zm_v", Kind::InvalidCharacter, 2},
      {"Zm9v\r\nZg", Kind::InvalidCharacter, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
    EXPECT_EQ(r.error().offset, c.offset);
  }
}

TEST(Base64, UnpaddedDecoderRefusesPaddingAndLooseBits) {
  struct Case { std::string_view text; Kind kind; };
  const Case cases[] = {
      {"Zg==", Kind::InvalidPadding}, {"Zm8=", Kind::InvalidPadding}, {"Z", Kind::InvalidLength},
      {"Zm9vY", Kind::InvalidLength}, {"Zh", Kind::TrailingBits},     {"Zm9", Kind::TrailingBits},
      {"Zm9\n", Kind::InvalidCharacter},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_unpadded(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
  }
}

TEST(Base64, MessagesNameTheFault) {
  // The character is given in hex, and 0x2d is '-'.
  EXPECT_EQ(decode("Zm-v").error().message(), "invalid character 0x2d at offset 2");
  EXPECT_EQ(decode("Zg=").error().message(), "invalid length 3");
  EXPECT_EQ(decode("Zg=A").error().message(), "invalid padding at offset 2");
  EXPECT_EQ(decode("Zh==").error().message(), "non-zero trailing bits at offset 1");
}

TEST(Base64, AppendsToAndDecodesIntoCallerBuffers) {
  std::string body = R"({"data":")";
  // The encoding is appended after the existing text rather than replacing it.
  encode_append(bytes_of("foobar!"), body);
  body += "\"}";
  EXPECT_EQ(body, R"({"data":"Zm9vYmFyIQ=="})");

  std::vector<std::uint8_t> out(decoded_size("Zm9vYmFyIQ==") + 3, 0xaa);
  // decode_into returns the count written, 7 here, and leaves the three spare 0xaa bytes
  // untouched.
  auto n = decode_into("Zm9vYmFyIQ==", out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 7u);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 7), "foobar!");
  EXPECT_EQ(out[7], 0xaa);

  std::vector<std::uint8_t> small(6);
  auto too_small = decode_into("Zm9vYmFyIQ==", small);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().kind, Kind::OutputTooSmall);
}

TEST(Base64, ExactUnpaddedDecodeChecksTheSize) {
  const auto key = random_array<32>();
  const std::string text = encode_unpadded(key);
  // 32 bytes are 256 bits, which need 43 six-bit characters when padding is left off.
  ASSERT_EQ(text.size(), 43u);
  std::array<std::uint8_t, 32> out{};
  ASSERT_TRUE(decode_unpadded_exact(text, out));
  EXPECT_EQ(out, key);
  std::array<std::uint8_t, 31> shorter{};
  // The exact decoder refuses both an output of the wrong size and text that decodes to fewer
  // bytes.
  EXPECT_FALSE(decode_unpadded_exact(text, shorter));
  EXPECT_FALSE(decode_unpadded_exact(text.substr(0, 42), out));
}

}  // namespace
}  // namespace vellmark::crypto::base64
