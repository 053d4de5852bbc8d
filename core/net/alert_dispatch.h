#pragma once
// Alert dispatch: delivers the alerts the scheduler queued in
// alerts_pending.db to the control plane.
//
// Every period (30 s), and at once whenever the scheduler signals the alert
// wake, one pass takes up to 32 due alerts, oldest next attempt first, and
// posts each with an Idempotency-Key of its id. An alert is delivered only
// when the POST itself is answered with a 2xx (the reply body is never
// read): it is then deleted. Any other outcome (a transport failure, a
// status that is no 2xx, a redirect that would not re-send the POST) keeps
// it and reschedules it with an exponential back-off capped at an hour.
// Nothing leaves the queue undelivered; a row whose payload no longer
// decodes is set aside by the queue (core/alert_queue.h) so that the rows
// behind it still go out.
//
//   alert_dispatch_run(AlertDispatchInputs{...}, options)   the task body (spawn it)
//
// Log target "vellmark_core::net::alert_dispatch".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/alert_queue.h"
#include "core/net/api_client.h"
#include "endpoint/error_chain.h"
#include "endpoint/runtime/channel.h"
#include "endpoint/storage.h"

namespace vellmark::core::net::alert_dispatch {

inline constexpr std::string_view kAlertPath = "/v1/endpoint/alert";
// Due alerts taken by one pass; the others wait for the next tick or wake.
inline constexpr std::int64_t kBatchLimit = 32;

// What the task is handed at spawn, in the supervisor's order; it owns all
// of it.
struct AlertDispatchInputs {
  api::ApiClient client;
  endpoint::storage::Storage queue;                                 // alerts_pending.db
  endpoint::runtime::Receiver<endpoint::runtime::Signal> alert_wake;  // one message: a pass now
};

struct AlertDispatchOptions {
  std::chrono::milliseconds period{30000};
};

// The counts of one pass.
struct DrainCounts {
  std::size_t delivered = 0;  // accepted and deleted
  std::size_t failed = 0;     // every other alert of the pass
  friend bool operator==(const DrainCounts&, const DrainCounts&) = default;
};

// The task body: a pass at once, then one per tick of the period (missed
// ticks fire at once, one after another) and one per wake message, tick
// and wake polled in a random order. Returns (INFO "alert dispatch wake
// channel closed; exiting") only once every wake sender is gone.
asio::awaitable<void> alert_dispatch_run(AlertDispatchInputs inputs, AlertDispatchOptions options = {});

// One pass: the due alerts at this moment (at most 32), delivered one after
// another. Fails, having sent nothing, with "fetch ready alerts: <db error>"
// when the due rows cannot be read.
asio::awaitable<Result<DrainCounts>> drain_ready_alerts(const AlertDispatchInputs& inputs);

// Delivers one alert: true when the control plane accepted it and its row
// was deleted. Every failure is logged here and leaves the row queued (WARN
// "alert send failed; will retry" and the back-off, or the ERROR of a
// failed delete or bump); nothing is returned but false.
asio::awaitable<bool> deliver_alert(const AlertDispatchInputs& inputs, const alert::QueuedAlert& queued);

// Posts one alert (Idempotency-Key, content-type, signature headers; the
// body is alert_to_json). Fails with "POST /v1/endpoint/alert" (a transport
// failure, or a redirect not followed, cause attached) or "alert POST
// returned error status" (any final status that is no 2xx; cause: the HTTP
// status error).
asio::awaitable<Result<void>> post_alert(const api::ApiClient& client, const alert::Alert& alert);

// The wait before the next attempt of an alert that failed `attempts`
// times before: 2^(attempts + 1) s up to attempts 10 (2048 s), 3600 s from
// 11 on, and 2 s for a negative count (or one with no successor).
std::int64_t retry_backoff(std::int64_t attempts);

}  // namespace vellmark::core::net::alert_dispatch
