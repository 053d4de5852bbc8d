// Base64 of a screenshot-sized PNG (6 MB), as the capture path and the LLM
// request bodies do it: our strict codec against OpenSSL's block codec (which
// checks less: no canonical-bits check, no exact padding rules).
// Prints, after the usual table, our time as a ratio of OpenSSL's.

#include "crypto/base64.h"
#include "crypto/random.h"

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using vellmark::crypto::base64::decode_into;
using vellmark::crypto::base64::decoded_size;
using vellmark::crypto::base64::encode;
using vellmark::crypto::base64::encode_append;

constexpr std::size_t kPngSize = 6 * 1024 * 1024;

// Built once on first call and shared by all four benchmarks, so every run works on the same 6 MiB
// of random bytes.
const std::vector<std::uint8_t>& png() {
  static const auto bytes = vellmark::crypto::random_bytes(kPngSize);
  return bytes;
}
// Encoded once with our codec, so both decoders read identical text: 6291456 bytes give 8388608
// characters with no padding, since 6291456 is a multiple of 3.
const std::string& png_text() {
  static const std::string text = encode(png());
  return text;
}

void ours_encode(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    // Resetting to the JSON prefix each iteration keeps the string's buffer, so the appended
    // base64 lands after a non-empty start, as in a request body.
    body.assign(R"({"data":")");
    encode_append(png(), body);
    benchmark::DoNotOptimize(body.data());
  }
  // Counted in raw input bytes for encode and decode alike, so the throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

void openssl_encode(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    body.assign(R"({"data":")");
    const std::size_t at = body.size();
    // The padded base64 length plus one, because EVP_EncodeBlock also writes a terminating NUL:
    // (6291456 + 2) / 3 * 4 + 1 = 8388609.
    body.resize(at + (kPngSize + 2) / 3 * 4 + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data() + at), png().data(),
                                  static_cast<int>(kPngSize));
    // The returned count excludes the NUL, so this trims it off.
    body.resize(at + static_cast<std::size_t>(n));
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

void ours_decode(benchmark::State& state) {
  for (auto _ : state) {
    // The output buffer is allocated inside the timed loop, as in openssl_decode, so both sides
    // pay for one allocation per iteration.
    std::vector<std::uint8_t> out(decoded_size(png_text()));
    auto n = decode_into(png_text(), out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

void openssl_decode(benchmark::State& state) {
  const std::string& text = png_text();
  for (auto _ : state) {
    // 8388608 / 4 * 3 = 6291456; with no padding in the text this matches kPngSize exactly.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

BENCHMARK(ours_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_encode)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_decode)->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_decode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vellmark::bench::run_with_ratios(argc, argv, {
      {"base64 encode of 6 MB", "ours_encode", "openssl_encode", "OpenSSL's block codec"},
      {"base64 decode of 6 MB", "ours_decode", "openssl_decode", "OpenSSL's block codec"},
  });
}
