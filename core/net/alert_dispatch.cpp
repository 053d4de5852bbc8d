/*
 * Drives delivery from the pending-alerts queue. alert_dispatch_run hands run_pass to
 * run_on_tick_or_wake, and each pass calls drain_ready_alerts. That fetches one batch of due rows
 * and calls deliver_alert for each in turn. deliver_alert posts with post_alert and deletes the
 * row on success, or reschedules it with retry_backoff. Errors are logged within the pass and
 * never end the task.
 */
#include "core/net/alert_dispatch.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/alert.h"
#include "core/net/wake_loop.h"
#include "endpoint/alerts_queue.h"
#include "endpoint/http/status.h"
#include "endpoint/log/log.h"
#include "endpoint/rfc3339.h"
#include "endpoint/uuid.h"

namespace vellmark::core::net::alert_dispatch {

namespace {

namespace queue = endpoint::alerts_queue;
constexpr endpoint::log::Logger kLog{"vellmark_core::net::alert_dispatch"};

// Whole Unix seconds, the unit both fetch_ready and bump_attempt use for due times.
std::int64_t now_seconds() { return endpoint::rfc3339::unix_seconds(endpoint::rfc3339::now()); }

// The pass and its log lines.
asio::awaitable<void> run_pass(const AlertDispatchInputs& inputs) {
  const auto counts = co_await drain_ready_alerts(inputs);
  if (!counts) {
    kLog.warn("alert drain failed", {{"error", counts.error().report()}});
    co_return;
  }
  // A pass with nothing due logs nothing.
  if (counts->delivered + counts->failed > 0) {
    kLog.debug("alert drain pass", {{"delivered", counts->delivered}, {"failed", counts->failed}});
  }
}

// Reschedules an alert whose delivery failed with `error`.
asio::awaitable<void> reschedule(const AlertDispatchInputs& inputs, const alert::QueuedAlert& queued,
                                 const Error& error) {
  // The back-off uses the attempts counted before this failure: 0 gives 2 s, 3 gives 16 s.
  const std::int64_t backoff = retry_backoff(queued.attempts);
  kLog.warn("alert send failed; will retry",
            {{"id", queued.id}, {"attempts", queued.attempts}, {"backoff", backoff}, {"error", error.report()}});
  auto bumped = co_await queue::bump_attempt(inputs.queue, queued.id, now_seconds() + backoff);
  // If the bump fails, the row keeps its earlier due time and is still due on the next pass.
  if (!bumped) {
    kLog.error("failed to bump attempt counter", {{"id", queued.id}, {"error", bumped.error().debug()}});
  }
}

}  // namespace

asio::awaitable<void> alert_dispatch_run(AlertDispatchInputs inputs, AlertDispatchOptions options) {
  // Capturing by reference holds because inputs lives in this coroutine's frame for the whole
  // await below.
  auto pass = [&inputs] { return run_pass(inputs); };
  co_await run_on_tick_or_wake(options.period, inputs.alert_wake, kLog,
                               {.woken = "alert dispatch woken by producer",
                                .closed = "alert dispatch wake channel closed; exiting"},
                               std::move(pass));
}

asio::awaitable<Result<DrainCounts>> drain_ready_alerts(const AlertDispatchInputs& inputs) {
  auto due = co_await alert::fetch_ready(inputs.queue, now_seconds(), kBatchLimit);
  if (!due) co_return std::unexpected(Error("fetch ready alerts: " + due.error().display()));
  DrainCounts counts;
  // Alerts are handled one after another; a failed alert is counted and the loop goes on to the
  // next.
  for (const alert::QueuedAlert& queued : *due) {
    if (co_await deliver_alert(inputs, queued)) {
      ++counts.delivered;
    } else {
      ++counts.failed;
    }
  }
  co_return counts;
}

asio::awaitable<bool> deliver_alert(const AlertDispatchInputs& inputs, const alert::QueuedAlert& queued) {
  if (auto posted = co_await post_alert(inputs.client, queued.alert); !posted) {
    co_await reschedule(inputs, queued, posted.error());
    co_return false;
  }
  // Left undeleted, the row stays due and goes out again with the same
  // idempotency key, which the control plane recognises.
  if (auto deleted = co_await queue::mark_delivered(inputs.queue, queued.id); !deleted) {
    kLog.error("failed to mark alert delivered", {{"id", queued.id}, {"error", deleted.error().debug()}});
    co_return false;
  }
  kLog.info("alert delivered", {{"id", queued.id}});
  co_return true;
}

asio::awaitable<Result<void>> post_alert(const api::ApiClient& client, const alert::Alert& alert) {
  // No reply body is read, so only the final status decides the outcome.
  auto request = api::sign_request(api::api_post(client.http, client.base_url + std::string(kAlertPath))
                                       .header("Idempotency-Key", endpoint::uuid::to_string(alert.id))
                                       .body("application/json", alert::alert_to_json(alert))
                                       .without_reply_body(),
                                   client);
  auto sent = co_await std::move(request).send();
  if (!sent) co_return std::unexpected(Error(sent.error().display()).context("POST /v1/endpoint/alert"));
  if (!endpoint::http::is_success(sent->status)) {
    co_return std::unexpected(
        Error(endpoint::http::status_error_text(sent->status)).context("alert POST returned error status"));
  }
  co_return Result<void>();
}

std::int64_t retry_backoff(std::int64_t attempts) {
  // The max check keeps attempts + 1 from overflowing.
  if (attempts < 0 || attempts == std::numeric_limits<std::int64_t>::max()) return 2;
  // Capping the exponent keeps the shift in range: attempts 50 gives exponent 20, then 1048576 s,
  // cut to 3600.
  const std::int64_t exponent = std::min<std::int64_t>(attempts + 1, 20);
  return std::min<std::int64_t>(std::int64_t{1} << exponent, 3600);
}

}  // namespace vellmark::core::net::alert_dispatch
