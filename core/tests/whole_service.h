#pragma once
// Test support for running the whole service program on one desktop: an
// enrolled PC (key store and a control plane on 127.0.0.1), a stored policy
// whose provider is a local fake, and a look at the helper that serves.

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/policy_config.h"
#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/blocking.h"
#include "endpoint/storage.h"
#include "helper/socket_path.h"
#include "helper/tests/socket_exchange.h"
#include "testing/enrolled_endpoint.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_llm.h"
#include "testing/test_env.h"

namespace vellmark::core::test {

inline constexpr std::string_view kEnrolledEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";

// An enrolled PC: the family key, the certificate with its signing key and
// the endpoint id in the key store, and a control plane on 127.0.0.1 that
// accepts the endpoint's signed requests.
struct EnrolledPc {
  explicit EnrolledPc(testing::ScopedTestEnv& env) {
    namespace keys = endpoint::keys;
    env.set("VL_CONTROL_PLANE", control_plane.base_url());
    EXPECT_TRUE(keys::write_slot(keys::kFamilyKey, std::vector<std::uint8_t>(32, 0x42)));
    testing::enroll_endpoint(control_plane, key, kEnrolledEndpointId);
  }

  crypto::ed25519::SigningKey key = crypto::ed25519::SigningKey::generate();
  testing::FakeControlPlane control_plane;
};

// A judgment in the openai_compatible reply shape that flags "gambling"
// ("a casino lobby") or nothing.
inline testing::Reply judgment(bool gambling) {
  const nlohmann::json verdict = {
      {"categories", {{{"id", "gambling"}, {"flagged", gambling}, {"reason", gambling ? "a casino lobby" : ""}}}},
      {"screen_summary_one_sentence", "A casino lobby."}};
  return testing::fake_llm::openai_reply(verdict.dump());
}

// A judgment that flags "gambling".
inline testing::Reply gambling_judgment(const testing::RecordedRequest&) { return judgment(true); }

// Stores a policy that captures as often as the scheduler allows (once a
// second) and has the openai_compatible server at `llm_endpoint` judge.
inline void store_capturing_policy(const std::string& llm_endpoint) {
  endpoint::runtime::BlockingPool pool;
  auto state = endpoint::storage::storage_open_blocking(pool, "state.db");
  ASSERT_TRUE(state.has_value()) << state.error().display();
  policy_config::PlaintextConfig config;
  config.taxonomy = {1, {{"gambling", "Gambling", "Casinos and betting."}}};
  config.cadence = {0, 0};
  config.byok = {"openai_compatible", "vision-1", llm_endpoint};
  config.retention_days = 30;
  ASSERT_TRUE(endpoint::storage::kv_set_blocking(*state, "last_config_plaintext",
                                                 policy_config::plaintext_config_to_json(config)));
}

// The pid of the helper serving at `socket`, or 0 when none answers there.
inline pid_t helper_serving(const std::filesystem::path& socket) {
  const int fd = helper::test::connect_to(socket);
  if (fd < 0) return 0;
  const auto peer = helper::peer_credentials(fd);
  ::close(fd);
  return peer ? peer->pid : 0;
}

}  // namespace vellmark::core::test
