#pragma once
// BYOK key sync: fetches the parent's own LLM API key, which the parent's
// app sealed under the family key and uploaded, every period (300 s), opens
// it and stores the plaintext byte for byte in the key slot `byok_api_key`,
// where the scheduler reads it at every tick. A failed pass is retried after
// a pause (15 s) for at most three consecutive failures; from the fourth on
// the task waits for its regular ticks until a pass succeeds.
//
//   byok_sync_run(ByokSyncInputs{...}, options)   the task body (spawn it)
//   byok_sync_tick(inputs, options)               one pass
//
// The key is never logged and never part of an error text; the buffers
// that held it are wiped.
//
// Log target "vellmark_core::net::byok_sync".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/net/api_client.h"
#include "crypto/wiped_array.h"
#include "endpoint/error_chain.h"
#include "endpoint/runtime/timer.h"

namespace vellmark::core::net::byok_sync {

inline constexpr std::string_view kByokPath = "/v1/endpoint/byok";

// Consecutive failures retried after the pause; later ones wait for the
// regular ticks.
inline constexpr std::uint32_t kRetriedFailures = 3;

// What the task is handed at spawn, in the supervisor's order; it owns it.
struct ByokSyncInputs {
  api::ApiClient client;
  crypto::WipedArray<32> family_key;  // opens the envelope; wipes itself
};

struct ByokSyncOptions {
  std::chrono::milliseconds period{300000};
  std::chrono::milliseconds retry_pause{15000};  // after each of the first three failures in a row
  // Sleeps the retry pause; tests give their own to see after which pass it
  // is taken.
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> sleep_retry_pause =
      [](std::chrono::milliseconds pause) { return endpoint::runtime::sleep_for(pause); };
};

// The task body: one pass at once, then one per period (missed periods fire
// at once, one after another). A failed pass is logged (WARN "BYOK sync tick
// failed") and counted; while the count of consecutive failures is at most
// three, the task sleeps `retry_pause` and makes its next tick fire at once.
// A pass that stores a key or finds none resets the count. Never returns by
// itself: the supervisor aborts it.
asio::awaitable<void> byok_sync_run(ByokSyncInputs inputs, ByokSyncOptions options = {});

// One pass: true when a key was fetched and stored, false when the parent
// has uploaded none yet (204; the slot is left as it is). Fails, leaving the
// slot as it was, with:
//   "GET /v1/endpoint/byok"                 no answer (cause attached)
//   "BYOK GET returned error status"        any status of 400 or above, 404
//                                           included (cause "HTTP status 404 Not Found")
//   "read BYOK body"                        the body is too large, cut short
//                                           or too slow (cause attached)
//   "decrypt BYOK ciphertext: <CryptoError>"
//   "BYOK plaintext is not valid UTF-8"     (cause: where, never the bytes)
//   "persist BYOK key: <EndpointError>"     the slot write failed (it is atomic)
// The slot is written on the runtime's blocking pool when there is one.
asio::awaitable<Result<bool>> byok_sync_tick(const ByokSyncInputs& inputs);

}  // namespace vellmark::core::net::byok_sync
