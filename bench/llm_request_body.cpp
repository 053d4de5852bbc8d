// Building an LLM request body for a screenshot-sized PNG (6 MB) and sending
// it to a local fake vendor. The baseline is the base64 encoding alone, the
// least any body must cost; the ratios show what assembling the body and the
// whole exchange (HTTP on loopback included) add on top.

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "crypto/base64.h"
#include "crypto/random.h"
#include "endpoint/llm/bodies.h"
#include "endpoint/llm/providers.h"
#include "endpoint/prompt.h"
#include "testing/fake_http_server.h"
#include "testing/fake_llm.h"

namespace {

namespace llm = vellmark::endpoint::llm;
namespace prompt = vellmark::endpoint::prompt;

constexpr std::size_t kPngSize = 6 * 1024 * 1024;

const std::vector<std::uint8_t>& png() {
  static const auto bytes = vellmark::crypto::random_bytes(kPngSize);
  return bytes;
}

const nlohmann::json& schema() {
  static const std::vector<std::string> ids = {"gambling", "violence", "self_harm"};
  static const nlohmann::json value = prompt::response_schema(ids);
  return value;
}

llm::AnalysisRequest request() { return {schema(), png(), prompt::SYSTEM_PROMPT, "Categories to evaluate:\n\n"}; }

void base64_only(benchmark::State& state) {
  for (auto _ : state) {
    std::string text;
    vellmark::crypto::base64::encode_append(png(), text);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

void openai_body(benchmark::State& state) {
  const auto r = request();
  for (auto _ : state) {
    std::string body = llm::bodies::openai_request(r, "gpt-x");
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

void gemini_body(benchmark::State& state) {
  const auto r = request();
  for (auto _ : state) {
    std::string body = llm::bodies::gemini_request(r);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

// The whole analyze: body, POST of ~8 MB over loopback, reply parsed.
void openai_build_and_send(benchmark::State& state) {
  vellmark::testing::FakeHttpServer server;
  const auto reply = vellmark::testing::fake_llm::openai_reply(
      vellmark::testing::fake_llm::sample_judgment().dump());
  server.set_handler([&](const vellmark::testing::RecordedRequest&) { return reply; });
  asio::io_context io;
  const llm::OpenAiProvider provider("bench-key", "gpt-x", server.base_url(), io.get_executor());
  const auto r = request();
  for (auto _ : state) {
    bool ok = false;
    asio::co_spawn(io, provider.analyze(r), [&](std::exception_ptr, llm::AnalysisResult result) {
      ok = result.has_value();
    });
    io.run();
    io.restart();
    if (!ok) state.SkipWithError("analyze failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPngSize));
}

BENCHMARK(base64_only)->Unit(benchmark::kMillisecond);
BENCHMARK(openai_body)->Unit(benchmark::kMillisecond);
BENCHMARK(gemini_body)->Unit(benchmark::kMillisecond);
BENCHMARK(openai_build_and_send)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const std::string baseline = "its base64 encoding alone";
  return vellmark::bench::run_with_ratios(
      argc, argv,
      {{"chat-completions body for a 6 MB PNG", "openai_body", "base64_only", baseline},
       {"Gemini body for a 6 MB PNG", "gemini_body", "base64_only", baseline},
       {"body built and sent to a loopback fake", "openai_build_and_send", "base64_only", baseline}});
}
