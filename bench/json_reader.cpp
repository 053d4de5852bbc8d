// The strict record reader on a helper reply: a record holding a screenshot
// PNG in base64 (8 MB of string), read into a record, against nlohmann's
// parser building a document and taking the string out of it (which checks
// less: no duplicate keys, no field rules). Also the compact writer of the
// same record against nlohmann's dump.
// Prints, after the usual table, our time as a ratio of nlohmann's.

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <cstdio>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "endpoint/json/record.h"

namespace {

namespace json = vellmark::endpoint::json;

struct Frame {
  std::string correlation_id;
  bool success = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t captured_at_ms = 0;
  std::string png_b64;
  std::optional<std::string> error;
};
constexpr auto json_record(json::Tag<Frame>) {
  return json::record("Frame", json::field("correlation_id", &Frame::correlation_id),
                      json::field("success", &Frame::success), json::field("width", &Frame::width),
                      json::field("height", &Frame::height), json::field("captured_at_ms", &Frame::captured_at_ms),
                      json::field("png_b64", &Frame::png_b64), json::field("error", &Frame::error));
}

constexpr std::size_t kBase64Size = 8 * 1024 * 1024;

const Frame& frame() {
  static const Frame f = [] {
    Frame out{"67e55044-10b1-426f-9247-bb680e5fe0c8", true, 3840, 2160, 1'766'000'000'000, {}, std::nullopt};
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.png_b64.resize(kBase64Size);
    for (std::size_t i = 0; i < kBase64Size; ++i) out.png_b64[i] = kAlphabet[(i * 2654435761u >> 7) % 64];
    return out;
  }();
  return f;
}

const std::string& frame_text() {
  static const std::string text = json::to_json(frame());
  return text;
}

void ours_read(benchmark::State& state) {
  for (auto _ : state) {
    auto f = json::from_json<Frame>(frame_text());
    benchmark::DoNotOptimize(f->png_b64.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

void nlohmann_read(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(frame_text());
    auto png = std::move(doc["png_b64"].get_ref<std::string&>());
    benchmark::DoNotOptimize(png.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

void ours_write(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = json::to_json(frame());
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

void nlohmann_write(benchmark::State& state) {
  const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(frame_text());
  for (auto _ : state) {
    std::string text = doc.dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame_text().size()));
}

BENCHMARK(ours_read)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_read)->Unit(benchmark::kMillisecond);
BENCHMARK(ours_write)->Unit(benchmark::kMillisecond);
BENCHMARK(nlohmann_write)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return vellmark::bench::run_with_ratios(argc, argv, {
      {"JSON read of an 8 MB helper reply", "ours_read", "nlohmann_read", "nlohmann"},
      {"JSON write of an 8 MB helper reply", "ours_write", "nlohmann_write", "nlohmann"},
  });
}
