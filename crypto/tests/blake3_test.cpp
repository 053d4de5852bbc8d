#include "crypto/blake3.h"

#include "crypto/random.h"
#include "crypto/tests/cli.h"
#include "crypto/tests/vectors.h"

#include <gtest/gtest.h>

namespace vellmark::crypto::blake3 {
namespace {

namespace tv = testing_vectors;
namespace cli = testing_cli;

// The official vectors: inputs of 0 to 102,400 bytes (across every chunk
// and tree boundary), each the repeating sequence 0, 1, ..., 250.
TEST(Blake3, OfficialVectors) {
  const auto vectors = tv::load("blake3/test_vectors.json");
  int cases = 0;
  for (const auto& c : vectors["cases"]) {
    const auto length = c["input_len"].get<std::size_t>();
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> input(length);
    for (std::size_t i = 0; i < length; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    // The vectors give extended output; the first 32 bytes are the hash.
    EXPECT_EQ(to_hex(hash(input)), c["hash"].get<std::string>().substr(0, 64));
    ++cases;
  }
  EXPECT_GT(cases, 30);
}

TEST(Blake3, AgreesWithB3sum) {
  cli::TempDir dir;
  for (std::size_t size : {0, 1, 1023, 1024, 1025, 64 * 1024 + 7, 1 << 20}) {
    SCOPED_TRACE(size);
    const auto data = random_bytes(size);
    const auto file = dir.write("input", data);
    auto b3sum = cli::run("b3sum --no-names " + cli::quoted(file));
    ASSERT_EQ(b3sum.status, 0);
    EXPECT_EQ(b3sum.out, to_hex(hash(data)) + "\n");
  }
  EXPECT_EQ(to_hex(hash(std::string_view("abc"))), to_hex(hash(std::vector<std::uint8_t>{'a', 'b', 'c'})));
}

}  // namespace
}  // namespace vellmark::crypto::blake3
