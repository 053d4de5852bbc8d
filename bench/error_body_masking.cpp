// Masking the parent's key out of an 8 MiB error body, as a provider's 400
// reply is masked before it is cut to 4 KiB. The baseline is a plain body
// that holds neither the key nor `key=`; the ratios show what a body built
// to make the masking work costs on top: a run of `key=` values, and near
// misses of the key (all of it but its last character) raw, percent-encoded
// and JSON-escaped. Each must stay a small multiple of the baseline, whatever
// the body holds. Each is run five times and compared by its median.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <string_view>

#include "bench/ratio_reporter.h"
#include "endpoint/llm/exchange.h"

namespace {

namespace exchange = vellmark::endpoint::llm::exchange;

constexpr std::size_t kBodySize = 8 * 1024 * 1024;
constexpr std::string_view kKey = "sk-proj-7Qm2xT0fZ8gW1bY4nR6vK9pL3sD5hJ0cE2aU7iO/+x=";

// `unit` repeated to kBodySize bytes.
std::string repeated(std::string_view unit) {
  std::string body;
  body.reserve(kBodySize + unit.size());
  while (body.size() < kBodySize) body += unit;
  body.resize(kBodySize);
  return body;
}

// The key with its last character changed, so that it never matches.
std::string near_miss() {
  std::string miss(kKey);
  miss.back() = miss.back() == '#' ? '$' : '#';
  return miss;
}

std::string percent_encoded(std::string_view text, bool lower) {
  static constexpr char kUpper[] = "0123456789ABCDEF", kLower[] = "0123456789abcdef";
  const char* hex = lower ? kLower : kUpper;
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
  return out;
}

// Every character as "\u00XX", '/' as "\/".
std::string json_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '/') {
      out += "\\/";
      continue;
    }
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

const std::string& body(std::string_view name) {
  static const std::string plain = repeated(
      "{\"error\":{\"message\":\"Invalid image: the request could not be processed, try again later.\","
      "\"type\":\"invalid_request_error\",\"param\":null,\"code\":\"image_parse_error\"}}\n");
  static const std::string key_runs = repeated("key= ");
  static const std::string raw = repeated(near_miss() + " ");
  static const std::string percent = repeated(percent_encoded(near_miss(), false) + " " +
                                              percent_encoded(near_miss(), true) + " ");
  static const std::string escaped = repeated(json_escaped(near_miss()) + " ");
  if (name == "key_runs") return key_runs;
  if (name == "raw") return raw;
  if (name == "percent") return percent;
  if (name == "escaped") return escaped;
  return plain;
}

void mask(benchmark::State& state, std::string_view name) {
  const std::string& text = body(name);
  for (auto _ : state) {
    std::string masked = exchange::redact(text, kKey);
    benchmark::DoNotOptimize(masked.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void plain_body(benchmark::State& state) { mask(state, "plain"); }
void key_value_runs(benchmark::State& state) { mask(state, "key_runs"); }
void near_misses_raw(benchmark::State& state) { mask(state, "raw"); }
void near_misses_percent_encoded(benchmark::State& state) { mask(state, "percent"); }
void near_misses_json_escaped(benchmark::State& state) { mask(state, "escaped"); }

BENCHMARK(plain_body)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(key_value_runs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(near_misses_raw)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(near_misses_percent_encoded)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(near_misses_json_escaped)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  // Large blocks stay in the heap once freed, as in a service that has run
  // a while, so that each run measures the masking rather than the kernel
  // handing out fresh zeroed pages for every buffer (which made the times
  // swing by half from one run to the next).
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  const std::string baseline = "plain_body/repeats:5";
  const std::string text = "masking a plain 8 MiB body";
  return vellmark::bench::run_with_ratios(
      argc, argv,
      {
          {"Masking 8 MiB of `key=` runs", "key_value_runs/repeats:5", baseline, text},
          {"Masking 8 MiB of raw near misses of the key", "near_misses_raw/repeats:5", baseline, text},
          {"Masking 8 MiB of percent-encoded near misses", "near_misses_percent_encoded/repeats:5", baseline, text},
          {"Masking 8 MiB of JSON-escaped near misses", "near_misses_json_escaped/repeats:5", baseline, text},
      });
}
