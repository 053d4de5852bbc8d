// vellmark-local-control-plane: the LocalControlPlane
// (testing/local_control_plane.h) as a program: the maker's control plane
// and the parent's app of a whole-system run on one machine.
//
//   vellmark-local-control-plane --llm-endpoint URL [--llm-model MODEL]
//                                [--cadence SECONDS] [--ready-file PATH]
//                                [--journal PATH]
//
// The policy it serves has the endpoint judge with the OpenAI-compatible
// server at URL; the BYOK key it seals is VL_LOCAL_BYOK_KEY (never given on
// the command line). It prints its address and the enrollment code, then one
// line per event, as a parent would read them; --ready-file receives the
// address and the code, a line each, once it listens; --journal one JSON line
// per event. Ctrl-C (or SIGTERM) stops it.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "testing/local_control_plane.h"
#include "testing/tools/tool_support.h"

namespace tools = vellmark::testing::tools;
using vellmark::testing::LocalControlPlane;
using vellmark::testing::ParentEvent;

int main(int argc, char** argv) {
  const sigset_t stop = tools::hold_stop_signals();
  try {
    const auto options = tools::parse_options(
        argc, argv, {"--llm-endpoint", "--llm-model", "--cadence", "--ready-file", "--journal"});
    LocalControlPlane::Options plane;
    const auto endpoint = tools::option(options, "llm-endpoint");
    if (!endpoint) throw std::invalid_argument("--llm-endpoint is required");
    plane.policy.llm_endpoint = *endpoint;
    if (auto model = tools::option(options, "llm-model")) plane.policy.llm_model = *model;
    if (auto cadence = tools::option(options, "cadence")) {
      plane.policy.active_cadence_seconds = static_cast<std::uint32_t>(std::stoul(*cadence));
    }
    const char* key = std::getenv("VL_LOCAL_BYOK_KEY");
    if (key == nullptr || *key == '\0') throw std::invalid_argument("VL_LOCAL_BYOK_KEY must hold the BYOK key");
    plane.policy.byok_key = key;

    tools::Journal journal(tools::option(options, "journal"));
    plane.on_event = [&journal](const ParentEvent& event) {
      tools::print_event(event.line);
      journal.write(event.record.dump());
    };
    LocalControlPlane server(std::move(plane));
    fmt::print("control plane: listening on {}; enrollment code {}; policy v{}: {}\n", server.base_url(),
               server.enrollment_code(), server.policy_version(), server.policy_json());
    std::fflush(stdout);
    tools::write_ready_file(tools::option(options, "ready-file"),
                            server.base_url() + "\n" + server.enrollment_code() + "\n");
    tools::wait_for_stop(stop);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellmark-local-control-plane: %s\n", e.what());
    return 2;
  }
}
