#pragma once
// LocalJudge: an OpenAI-compatible chat-completions server on 127.0.0.1 that
// judges each screenshot by a rule a person can trigger on purpose: a screen
// on which at least `min_share` of the pixels show the trigger colour (within
// `tolerance` on each channel) is flagged under one category, any other
// screen under none. It stands in for the parent's LLM provider when the
// whole system runs on one machine.
//
//   POST <base>/chat/completions   the body the OpenAI-compatible provider
//                                  sends: the PNG in the user message's
//                                  image part, the category ids in the
//                                  response schema's enum. Answers 200 with a
//                                  chat.completion whose content is the
//                                  judgment JSON (every configured category,
//                                  flagged or not, the flagged one with a
//                                  reason that names the judgment's number,
//                                  and a one-sentence summary); 401 when a key is required and
//                                  the bearer differs; 400 for a body it
//                                  cannot read (the reason as its message).
//   anything else                  404
//
// Every judgment is numbered from 1 and reported to `on_judgment` (from the
// server's thread) and kept for judgments(). Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http_server.h"

namespace vellmark::testing {

struct JudgeRule {
  std::uint32_t colour = 0xff00ff;  // 0xRRGGBB
  int tolerance = 24;               // per channel, either way
  double min_share = 0.01;          // of all pixels
  // The category a triggered screen is flagged under; the first id of the
  // request's schema when absent (or when the schema does not list it).
  std::optional<std::string> category;
};

// How much of a screenshot shows the rule's colour.
struct ScreenReading {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double share = 0;  // of all pixels, 0 to 1
};

// Decodes `png` and measures it against `rule`; the decoder's complaint when
// it is no PNG.
std::expected<ScreenReading, std::string> read_screen(std::span<const std::uint8_t> png, const JudgeRule& rule);

// One judgment the server gave.
struct JudgeVerdict {
  std::uint64_t number = 0;
  std::chrono::steady_clock::time_point at{};  // when the request was judged
  bool flagged = false;
  std::string category;  // the flagged one; empty when nothing was
  ScreenReading screen;
  std::string reason;   // as sent for the flagged category
  std::string summary;  // the screen_summary_one_sentence sent
};

// The judgment number a reason written by the judge names ("... (judgment
// #12)"); nothing for any other text.
std::optional<std::uint64_t> judgment_number_in(std::string_view reason);

// "#ff00ff".
std::string colour_text(std::uint32_t colour);
// "ff00ff" or "#ff00ff" as 0xRRGGBB; nothing for any other text.
std::optional<std::uint32_t> parse_colour(std::string_view text);

class LocalJudge {
 public:
  struct Options {
    JudgeRule rule;
    // When set, every request must carry "Authorization: Bearer <api_key>".
    std::optional<std::string> api_key;
    std::function<void(const JudgeVerdict&)> on_judgment;
  };

  // Starts listening on 127.0.0.1; throws when it cannot.
  explicit LocalJudge(Options options);
  ~LocalJudge();
  LocalJudge(const LocalJudge&) = delete;
  LocalJudge& operator=(const LocalJudge&) = delete;

  // "http://127.0.0.1:<port>/v1": the endpoint an openai_compatible policy names.
  std::string endpoint() const;
  FakeHttpServer& server() { return *server_; }

  // Every judgment so far, in order.
  std::vector<JudgeVerdict> judgments() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vellmark::testing
