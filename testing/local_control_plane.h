#pragma once
// LocalControlPlane: the maker's control plane and the parent's app in one,
// on 127.0.0.1, for running the whole system on one machine.
//
// At construction it makes a family key and a one-time enrollment code and
// publishes the parent's policy (sealed under the family key) and BYOK key.
// Then, as the endpoint calls:
//   enroll      takes the enrollment made with the code (the CSR checked, a
//               certificate issued, the endpoint's signing key registered)
//               and, as the parent would, wraps the family key to the
//               endpoint's X25519 recipient with the age tool;
//   family-key  hands over that age file;
//   config      the sealed policy; byok: the sealed BYOK key;
//   heartbeat   answers with the published policy's version;
//   alert       takes the alert and opens its sealed body with the family
//               key and the alert id as associated data, as the parent's app
//               does. An alert record that does not read gets 400; a body
//               that does not open is taken (200) and reported.
// Signed routes check the signature headers first (testing/fake_control_plane.h).
//
// Each of these is reported to `on_event` as one line a parent would want to
// read, with the same facts as a JSON object for scripts and tests. The line
// is meant for a terminal, so its control characters are escaped as the log
// escapes them (ESC as "\u{1b}", CSI as "\u{9b}"); the object holds the texts
// as received.
// set_fault makes the control plane fail on purpose: while it returns a
// reply for a request, that reply goes out in place of the route's own
// answer (nothing is taken). Thread-safe; events come from the server's thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_control_plane.h"
#include "testing/fake_enrollment.h"

namespace vellmark::testing {

// What the parent set for this PC.
struct ParentPolicy {
  struct Category {
    std::string id;
    std::string label;
    std::string guidance;
  };
  std::vector<Category> categories = {
      {"gambling", "Gambling", "Flag casino, betting and loot-box pages. Do not flag maths homework about odds."},
      {"violence", "Graphic violence", "Flag gore and real injuries. Do not flag cartoon slapstick."}};
  // The LLM provider: an OpenAI-compatible endpoint, its model, and the key
  // sealed into the BYOK route.
  std::string llm_endpoint;
  std::string llm_model = "local-judge";
  std::string byok_key;
  std::uint32_t active_cadence_seconds = 5;
  std::uint32_t idle_cadence_seconds = 60;
  // One blocklist holding both kinds of entry.
  std::string blocked_domain = "casino.example";
  std::string blocked_url_pattern = "games.example/arcade";
};

// The policy's PlaintextConfig JSON. Its active hours cover `now` (this
// machine's local time) and the 23 hours from the start of the hour before
// it: from (H-1):00 to (H-2):00, running past midnight.
std::string parent_policy_json(const ParentPolicy& policy, std::chrono::system_clock::time_point now);

// One thing the parent hears of.
struct ParentEvent {
  enum class Kind { Enrolled, Heartbeat, PolicySent, ByokKeySent, Alert, AlertNotOpened, Refused };
  Kind kind;
  std::string line;       // "heartbeat: up 61 s, 12 activity entries, policy v1 applied"
  nlohmann::json record;  // the same facts: {"event":"heartbeat","uptime_seconds":61,...}
};

// One alert the alert route took and opened.
struct OpenedAlert {
  std::string id;
  std::optional<std::string> idempotency_key;
  std::string timestamp;
  std::string severity;
  std::string body;     // the opened body's JSON text
  bool repeat = false;  // its id was taken before
  std::string json;     // the Alert as posted
};

class LocalControlPlane {
 public:
  using Fault = std::function<std::optional<Reply>(ControlPlaneRoute, const RecordedRequest&)>;

  struct Options {
    ParentPolicy policy;
    std::function<void(const ParentEvent&)> on_event = nullptr;
    FakeControlPlane::Options server = {};
  };

  // Starts listening on 127.0.0.1; throws when it cannot.
  explicit LocalControlPlane(Options options);
  ~LocalControlPlane();
  LocalControlPlane(const LocalControlPlane&) = delete;
  LocalControlPlane& operator=(const LocalControlPlane&) = delete;

  std::string base_url() const;
  // The one-time code the parent's app shows.
  const std::string& enrollment_code() const;
  const std::array<std::uint8_t, 32>& family_key() const;
  // The published policy's version and its JSON text.
  std::uint64_t policy_version() const;
  const std::string& policy_json() const;

  // Replaces the fault injector (none: every route answers for itself).
  void set_fault(Fault fault);

  FakeControlPlane& control_plane() { return *control_plane_; }
  const FakeControlPlane& control_plane() const { return *control_plane_; }
  std::vector<Enrollment> enrollments() const;
  // Every alert taken, in arrival order (repeats included), and those whose
  // record or body could not be read.
  std::vector<OpenedAlert> alerts() const;
  std::size_t unreadable_alerts() const;
  // Every heartbeat taken, as its record.
  std::vector<nlohmann::json> heartbeats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeControlPlane> control_plane_;
  std::unique_ptr<FakeEnrollment> enrollment_;
};

}  // namespace vellmark::testing
