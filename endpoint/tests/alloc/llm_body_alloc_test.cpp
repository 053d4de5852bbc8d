// Checks that a request body for a screenshot-sized PNG holds the only
// full-size copy of its base64 text. It replaces the global operator new to
// see every large allocation, so it is a program of its own.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "endpoint/llm/bodies.h"
#include "endpoint/prompt.h"

namespace {

constexpr std::size_t kLarge = 1 << 20;
bool g_counting = false;
std::size_t g_large_allocations = 0;
std::size_t g_large_bytes = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting && size >= kLarge) {
    ++g_large_allocations;
    g_large_bytes += size;
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace vellmark::endpoint::llm {
namespace {

TEST(RequestBodyCopies, BodyForSixMegabytePngIsTheOnlyLargeAllocation) {
  const std::vector<std::uint8_t> png(6 * 1024 * 1024, 0x5A);
  const std::vector<std::string> ids = {"a", "b"};
  const nlohmann::json schema = prompt::response_schema(ids);
  const AnalysisRequest request{schema, png, prompt::SYSTEM_PROMPT, "user text"};
  using Build = std::string (*)(const AnalysisRequest&);
  const std::pair<const char*, Build> builders[] = {
      {"openai", [](const AnalysisRequest& r) { return bodies::openai_request(r, "m"); }},
      {"anthropic", [](const AnalysisRequest& r) { return bodies::anthropic_request(r, "m"); }},
      {"gemini", [](const AnalysisRequest& r) { return bodies::gemini_request(r); }},
  };
  for (const auto& [name, build] : builders) {
    g_large_allocations = g_large_bytes = 0;
    g_counting = true;
    const std::string body = build(request);
    g_counting = false;
    EXPECT_EQ(g_large_allocations, 1u) << name;
    EXPECT_GE(g_large_bytes, body.size()) << name;
    EXPECT_LT(g_large_bytes, body.size() + 64 * 1024) << name;  // reserved once, close to size
    EXPECT_NE(body.find("WlpaWlpaWlpaWlpa"), std::string::npos) << name;  // 0x5A bytes in base64
  }
}

}  // namespace
}  // namespace vellmark::endpoint::llm
