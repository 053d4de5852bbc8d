#pragma once
// The heartbeat: every period (60 s) the endpoint tells the control plane
// that it is alive, with its version, the applied configuration version,
// its uptime, the time of the latest scheduler outcome, its health and the
// outcomes recorded since the previous heartbeat. The control plane answers
// with its configuration version and a list of endpoint actions, which are
// relayed as signals, never waiting:
//
//   force_config_refresh -> sink 0 (configuration sync)
//   download_update      -> sink 1 (the update checker)
//   shutdown             -> sink 2 (the supervisor)
//
// A 410 Gone means the parent revoked this PC: every key slot is erased and
// the supervisor is asked to stop the service. Only a final 2xx answer of
// the POST itself counts as an answer; any other status fails the pass.
//
//   heartbeat_run(HeartbeatInputs{...}, options)   the task body (spawn it)
//
// Log target "vellmark_core::net::heartbeat".

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/activity.h"
#include "core/net/api_client.h"
#include "endpoint/error_chain.h"
#include "endpoint/json/record.h"
#include "endpoint/json/values.h"
#include "endpoint/runtime/channel.h"

namespace vellmark::core::net::heartbeat {

namespace json = endpoint::json;
using SignalSender = endpoint::runtime::Sender<endpoint::runtime::Signal>;

inline constexpr std::string_view kHeartbeatPath = "/v1/endpoint/heartbeat";

// --- records -----------------------------------------------------------------

enum class Health : std::uint8_t { Ok = 0, Warn = 1, Error = 2 };

// The request body; written compactly, keys in this order.
struct Heartbeat {
  std::string agent_version;
  std::uint64_t config_version_applied = 0;
  std::string binary_checksum;
  std::uint64_t uptime_seconds = 0;
  std::optional<activity::UtcTime> last_screenshot_at;  // null when the ring was empty
  Health health = Health::Ok;
  std::vector<activity::ActivityEntry> recent_activity;  // oldest first
};

// An instruction of the control plane. On the wire a tagged object,
// {"type":"shutdown"}, whose other keys are ignored.
enum class EndpointAction : std::uint8_t { ForceConfigRefresh = 0, DownloadUpdate = 1, Shutdown = 2 };

// The reply body.
struct HeartbeatResponse {
  std::uint64_t current_config_version = 0;  // required; only logged
  std::vector<EndpointAction> actions;       // empty when missing
  friend bool operator==(const HeartbeatResponse&, const HeartbeatResponse&) = default;
};

// "ok", "warn", "error".
std::string_view wire_name(Health health);
// "force_config_refresh", "download_update", "shutdown".
std::string_view wire_name(EndpointAction action);

// Reads a reply body strictly (see endpoint/json/record.h): the object or
// the array form; a missing `current_config_version`, a key given twice, an
// action without "type" or with an unknown one fail the whole reply with
// the reader's message.
std::expected<HeartbeatResponse, json::ReadError> heartbeat_response_from_json(std::string_view body);

// The compact JSON text of a heartbeat.
std::string heartbeat_to_json(const Heartbeat& heartbeat);

// --- the task ----------------------------------------------------------------

// Where each action is relayed, indexed by EndpointAction: force_refresh,
// update_wake, control_shutdown. An absent sender means nothing handles
// that action (a sender that is present but closed is reported as such).
struct ActionSinks {
  std::array<std::optional<SignalSender>, 3> senders;

  const std::optional<SignalSender>& of(EndpointAction action) const {
    return senders[static_cast<std::size_t>(action)];
  }
};

// What the task is handed at spawn, in the supervisor's order; it owns all
// of it.
struct HeartbeatInputs {
  api::ApiClient client;
  std::shared_ptr<const std::atomic<std::uint64_t>> applied_version;  // read for config_version_applied
  std::shared_ptr<activity::ActivityRing> activity;                   // drained at every heartbeat
  std::chrono::steady_clock::time_point started_at;                   // base of uptime_seconds
  ActionSinks sinks;
};

struct HeartbeatOptions {
  std::chrono::milliseconds period{60000};
};

// The task body: one pass at once, then one per period (missed periods
// fire at once, one after another); a failed pass is logged (WARN
// "heartbeat tick failed") and the next one runs. Never returns by itself,
// not even after a revocation: the supervisor stops it.
asio::awaitable<void> heartbeat_run(HeartbeatInputs inputs, HeartbeatOptions options = {});

// One pass: build the heartbeat (emptying the activity ring), post it,
// relay the actions of the reply or, on a 410, erase the key slots and
// signal control_shutdown. Fails with post_heartbeat's errors; the drained
// activity is not put back.
asio::awaitable<Result<void>> heartbeat_tick(HeartbeatInputs& inputs);

// The heartbeat of this moment; takes every entry out of the ring.
Heartbeat build_heartbeat(const HeartbeatInputs& inputs);

// The answer to a heartbeat: a revocation (status 410) or the reply.
struct Revoked {};
using HeartbeatReply = std::variant<Revoked, HeartbeatResponse>;

// Signs and posts `heartbeat` (content-type application/json, then the
// signature headers). Fails with one of, the cause attached:
//   "POST /v1/endpoint/heartbeat"        the request failed before an answer
//   "heartbeat returned error status"    any status but 410 that is no 2xx
//                                        (cause: "HTTP status 500 Internal Server Error")
//   "decode HeartbeatResponse"           the body is too large, cut short or
//                                        does not decode
asio::awaitable<Result<HeartbeatReply>> post_heartbeat(const api::ApiClient& client, const Heartbeat& heartbeat);

// Relays each action of `response` to its sink, in order, logging each.
void relay_actions(const HeartbeatResponse& response, const ActionSinks& sinks);

// --- JSON descriptions ---------------------------------------------------------

void json_write(json::Writer& w, Health health);
bool json_read(json::Reader& r, EndpointAction& out);
void json_write(json::Writer& w, EndpointAction action);

constexpr auto json_record(json::Tag<Heartbeat>) {
  return json::record("Heartbeat", json::field("agent_version", &Heartbeat::agent_version),
                      json::field("config_version_applied", &Heartbeat::config_version_applied),
                      json::field("binary_checksum", &Heartbeat::binary_checksum),
                      json::field("uptime_seconds", &Heartbeat::uptime_seconds),
                      json::field("last_screenshot_at", &Heartbeat::last_screenshot_at),
                      json::field("health", &Heartbeat::health),
                      json::field("recent_activity", &Heartbeat::recent_activity));
}

constexpr auto json_record(json::Tag<HeartbeatResponse>) {
  return json::record("HeartbeatResponse",
                      json::field("current_config_version", &HeartbeatResponse::current_config_version),
                      json::field("actions", &HeartbeatResponse::actions, json::kDefault));
}

}  // namespace vellmark::core::net::heartbeat
