/*
 * Fetches the encrypted policy from the control plane, opens it with the family key and stores it
 * in the state database before publishing its version. config_sync_run runs one pass at each
 * period tick or force_refresh wake, and each pass logs its outcome and never ends the loop. A
 * pass reads the shared applied_version, asks for newer configuration, writes the normalised
 * plaintext and then the version key, and only then stores the new version in the shared counter
 * and notifies config_applied waiters.
 */
#include "core/net/config_sync.h"

#include <string>
#include <utility>

#include "core/net/wake_loop.h"
#include "crypto/envelope.h"
#include "crypto/primitives.h"
#include "endpoint/http/status.h"
#include "endpoint/log/log.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's allocation of the
// coroutine frames here (its recycling allocator pairs its own new and
// delete); the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellmark::core::net::config_sync {

namespace {

namespace storage = endpoint::storage;
namespace envelope = crypto::envelope;

constexpr endpoint::log::Logger kLog{"vellmark_core::net::config_sync"};

std::string config_url(const api::ApiClient& client, std::uint64_t since) {
  std::string url = client.base_url + std::string(kConfigPath);
  // Version 0 sends no query; since 7 gives base_url + kConfigPath + "?since_version=7".
  if (since != 0) url += "?since_version=" + std::to_string(since);
  return url;
}

// Runs one pass and logs how it went.
asio::awaitable<void> run_pass(ConfigSyncInputs& inputs) {
  // The result is three-way: an error, a new version, or nullopt when there is nothing new.
  const auto result = co_await config_sync_tick(inputs);
  if (!result) {
    kLog.warn("config sync tick failed", {{"error", result.error().report()}});
  } else if (*result) {
    kLog.debug("config applied", {{"version", **result}});
  } else {
    kLog.debug("no new config");
  }
}

}  // namespace

std::expected<EncryptedConfig, json::ReadError> encrypted_config_from_json(std::span<const std::uint8_t> body) {
  return json::from_json<EncryptedConfig>(body);
}

asio::awaitable<void> config_sync_run(ConfigSyncInputs inputs, ConfigSyncOptions options) {
  // Capturing by reference is sound because inputs lives in this coroutine's frame for as long as
  // the loop runs.
  auto pass = [&inputs] { return run_pass(inputs); };
  co_await run_on_tick_or_wake(options.period, inputs.force_refresh, kLog,
                               {.woken = "config sync woken by force_refresh",
                                .closed = "force_refresh channel closed; exiting config sync"},
                               std::move(pass));
}

asio::awaitable<Result<std::optional<std::uint64_t>>> config_sync_tick(ConfigSyncInputs& inputs) {
  // The request asks only for configuration newer than the last applied version.
  const std::uint64_t since = inputs.applied_version->load();
  auto fetched = co_await fetch_encrypted_config(inputs.client, since);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (!*fetched) co_return std::nullopt;
  const EncryptedConfig& config = **fetched;

  // A ciphertext sealed with different associated data does not open, so only envelopes made for
  // configuration are accepted.
  auto plaintext =
      envelope::open_envelope(inputs.family_key, config.content_ct.bytes, crypto::as_bytes(envelope::kConfigAad));
  if (!plaintext) co_return std::unexpected(Error(plaintext.error().display()).context("decrypt config envelope"));
  auto policy = policy_config::plaintext_config_from_bytes(*plaintext);
  if (!policy) co_return std::unexpected(Error(policy.error().message()).context("parse PlaintextConfig JSON"));
  // What is stored is the policy as this program reads it: unknown keys
  // gone, defaults written out. (The writer cannot fail on these types.)
  std::string text = policy_config::plaintext_config_to_json(*policy);

  std::string plaintext_key(kPlaintextKey);
  // The plaintext is written before the version, so a failed version write leaves the new policy
  // stored while the version key and the counter stay at the old version.
  auto stored = co_await storage::kv_set(inputs.state, std::move(plaintext_key), std::move(text));
  if (!stored) co_return std::unexpected(stored.error().to_error().context("persist plaintext config to state DB"));
  std::string version_key(kVersionKey);
  std::string version_text = std::to_string(config.version);
  stored = co_await storage::kv_set(inputs.state, std::move(version_key), std::move(version_text));
  if (!stored) {
    co_return std::unexpected(stored.error().to_error().context("persist applied config version to state DB"));
  }

  // Readers of the counter see the new version only after both keys are written.
  inputs.applied_version->store(config.version);
  // Waiters are woken only after the counter holds the new version.
  inputs.config_applied.notify_waiters();
  kLog.info("applied new config", {{"version", config.version}});
  co_return config.version;
}

asio::awaitable<Result<std::optional<EncryptedConfig>>> fetch_encrypted_config(const api::ApiClient& client,
                                                                              std::uint64_t since) {
  auto request = api::sign_request(api::api_get(client.http, config_url(client, since)), client);
  auto reply = co_await std::move(request).send_reply();
  if (!reply) co_return std::unexpected(Error(reply.error().display()).context("GET /v1/endpoint/config"));
  // Both 204 and 404 mean there is nothing new to apply and are not failures.
  if (reply->status == 204 || reply->status == 404) co_return std::nullopt;
  if (reply->status >= 400) {
    co_return std::unexpected(
        Error(endpoint::http::status_error_text(reply->status)).context("config fetch returned error status"));
  }
  // A body that was too large, cut short or too slow is reported under the same context as a body
  // that does not parse.
  if (!reply->body) co_return std::unexpected(Error(reply->body.error().display()).context("decode EncryptedConfig"));
  auto config = encrypted_config_from_json(crypto::as_bytes(*reply->body));
  if (!config) co_return std::unexpected(Error(config.error().message()).context("decode EncryptedConfig"));
  co_return std::move(*config);
}

}  // namespace vellmark::core::net::config_sync
