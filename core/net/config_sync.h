#pragma once
// Configuration sync: keeps the family's policy on this PC in step with the
// control plane. Every period (300 s), and at once on each force_refresh
// signal (the heartbeat's force_config_refresh action), it asks for a
// configuration newer than the one applied in this run, opens the sealed
// envelope with the family key, checks the plaintext is a PlaintextConfig,
// stores it (re-encoded) under `last_config_plaintext` with its version under
// `last_config_version`, publishes the version in `applied_version` and
// wakes whoever waits on `config_applied` (the scheduler).
//
//   config_sync_run(ConfigSyncInputs{...}, options)   the task body (spawn it)
//   config_sync_tick(inputs)                          one pass
//   fetch_encrypted_config(client, since)             its request
//
// Whatever version the control plane sends is applied, a lower one too; the
// version is compared with nothing. `applied_version` starts at 0 in every
// run, so a run's first pass fetches the current configuration again.
//
// Log target "vellmark_core::net::config_sync".

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/net/api_client.h"
#include "core/policy_config.h"
#include "crypto/wiped_array.h"
#include "endpoint/error_chain.h"
#include "endpoint/json/record.h"
#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/notify.h"
#include "endpoint/storage.h"

namespace vellmark::core::net::config_sync {

namespace json = endpoint::json;

inline constexpr std::string_view kConfigPath = "/v1/endpoint/config";
inline constexpr std::string_view kPlaintextKey = "last_config_plaintext";
inline constexpr std::string_view kVersionKey = "last_config_version";

// The reply body of the configuration request.
struct EncryptedConfig {
  std::uint64_t version = 0;                 // as the control plane numbers it
  policy_config::Base64Bytes content_ct;     // the sealed configuration JSON ("family-config:v1")
  friend bool operator==(const EncryptedConfig&, const EncryptedConfig&) = default;
};

constexpr auto json_record(json::Tag<EncryptedConfig>) {
  return json::record("EncryptedConfig", json::field("version", &EncryptedConfig::version),
                      json::field("content_ct", &EncryptedConfig::content_ct));
}

// Reads a reply body strictly (endpoint/json/record.h): an object with both
// keys (others skipped, none twice) or the array [version, content_ct];
// `version` an unsigned 64-bit integer, `content_ct` canonical padded
// base64. Fails with the reader's message ("missing field `version` at
// line 1 column 2").
std::expected<EncryptedConfig, json::ReadError> encrypted_config_from_json(std::span<const std::uint8_t> body);

// What the task is handed at spawn, in the supervisor's order; it owns all
// of it.
struct ConfigSyncInputs {
  api::ApiClient client;
  endpoint::storage::Storage state;                                 // state.db
  std::shared_ptr<std::atomic<std::uint64_t>> applied_version;      // this task is its only writer
  endpoint::runtime::Receiver<endpoint::runtime::Signal> force_refresh;  // one message: one pass now
  endpoint::runtime::Notify config_applied;                         // woken after every apply
  crypto::WipedArray<32> family_key;                                // opens the envelope; wipes itself
};

struct ConfigSyncOptions {
  std::chrono::milliseconds period{300000};
};

// The task body: one pass at once, then one per period (missed periods fire
// at once, one after another) and one per force_refresh message, the two
// taken in random order when both are ready. A failed pass is logged (WARN
// "config sync tick failed") and the loop goes on. Returns when force_refresh
// is closed and drained (INFO "force_refresh channel closed; exiting config
// sync"); otherwise runs until aborted.
asio::awaitable<void> config_sync_run(ConfigSyncInputs inputs, ConfigSyncOptions options = {});

// One pass. The version applied, nothing when the control plane has nothing
// newer, or an error whose outermost text names the failed step, its cause
// attached:
//   fetch_encrypted_config's errors
//   "decrypt config envelope"                    the envelope does not open
//   "parse PlaintextConfig JSON"                 the plaintext is no policy
//   "persist plaintext config to state DB"       nothing changed
//   "persist applied config version to state DB" the new text is stored, the
//                                                version, applied_version and
//                                                the waiters are not (the next
//                                                pass fetches it again)
asio::awaitable<Result<std::optional<std::uint64_t>>> config_sync_tick(ConfigSyncInputs& inputs);

// The signed GET of the configuration URL, with "?since_version=<since>"
// when `since` is not 0. Nothing on 204 or 404; the decoded body on any other
// status below 400. Fails with, the cause attached:
//   "GET /v1/endpoint/config"               no answer (transport, time-out)
//   "config fetch returned error status"    a status of 400 or above but 404
//                                           (cause "HTTP status 500 ...")
//   "decode EncryptedConfig"                the body is too large, cut short
//                                           or no EncryptedConfig
asio::awaitable<Result<std::optional<EncryptedConfig>>> fetch_encrypted_config(const api::ApiClient& client,
                                                                              std::uint64_t since);

}  // namespace vellmark::core::net::config_sync
