// vellmark-local-judge: the LocalJudge (testing/local_judge.h) as a program,
// the LLM provider of a whole-system run on one machine.
//
//   vellmark-local-judge [--colour RRGGBB] [--category ID] [--min-share FRACTION]
//                        [--ready-file PATH] [--journal PATH]
//
// It prints its endpoint, then one line per judgment; --ready-file receives
// the endpoint and a line feed once it listens, --journal one JSON line per
// judgment. With VL_LOCAL_BYOK_KEY set, requests must carry that key as
// their bearer. Ctrl-C (or SIGTERM) stops it.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testing/local_judge.h"
#include "testing/tools/tool_support.h"

namespace tools = vellmark::testing::tools;
using vellmark::testing::JudgeVerdict;
using vellmark::testing::LocalJudge;

namespace {

LocalJudge::Options judge_options(const std::map<std::string, std::string>& options) {
  LocalJudge::Options judge;
  if (auto colour = tools::option(options, "colour")) {
    auto parsed = vellmark::testing::parse_colour(*colour);
    if (!parsed) throw std::invalid_argument("--colour takes RRGGBB in hexadecimal, not " + *colour);
    judge.rule.colour = *parsed;
  }
  if (auto share = tools::option(options, "min-share")) judge.rule.min_share = std::stod(*share);
  judge.rule.category = tools::option(options, "category");
  if (const char* key = std::getenv("VL_LOCAL_BYOK_KEY"); key != nullptr && *key != '\0') judge.api_key = key;
  return judge;
}

std::string verdict_line(const JudgeVerdict& v) {
  return fmt::format("judge #{}: {}x{}, {:.1f}% trigger colour -> {}", v.number, v.screen.width, v.screen.height,
                     v.screen.share * 100, v.flagged ? "flagged " + v.category : "nothing flagged");
}

}  // namespace

int main(int argc, char** argv) {
  const sigset_t stop = tools::hold_stop_signals();
  try {
    const auto options =
        tools::parse_options(argc, argv, {"--colour", "--category", "--min-share", "--ready-file", "--journal"});
    tools::Journal journal(tools::option(options, "journal"));
    LocalJudge::Options judge = judge_options(options);
    const auto rule = judge.rule;
    judge.on_judgment = [&journal](const JudgeVerdict& v) {
      tools::print_event(verdict_line(v));
      journal.write(nlohmann::json{{"number", v.number},
                                   {"flagged", v.flagged},
                                   {"category", v.category},
                                   {"share", v.screen.share},
                                   {"width", v.screen.width},
                                   {"height", v.screen.height}}
                        .dump());
    };
    LocalJudge server(std::move(judge));
    fmt::print("judge: listening on {}; it flags a screen showing {} on {:.1f}% or more of it\n", server.endpoint(),
               vellmark::testing::colour_text(rule.colour), rule.min_share * 100);
    std::fflush(stdout);
    tools::write_ready_file(tools::option(options, "ready-file"), server.endpoint() + "\n");
    tools::wait_for_stop(stop);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellmark-local-judge: %s\n", e.what());
    return 2;
  }
}
