#include "core/net/blocker_task.h"

#include <asio/this_coro.hpp>

#include <string>
#include <utility>

#include "core/policy_config.h"
#include "endpoint/log/log.h"
#include "endpoint/runtime/blocking.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/text/utf8.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's allocation of the
// coroutine frames here (its recycling allocator pairs its own new and
// delete); the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellmark::core::net::blocker_task {
namespace {

namespace rt = endpoint::runtime;
namespace storage = endpoint::storage;

constexpr endpoint::log::Logger kLog{"vellmark_core::net::blocker_task"};
constexpr std::string_view kConfigKey = "last_config_plaintext";

Result<policy_config::PlaintextConfig> decode_policy(const std::string& stored) {
  // The reader takes text; bytes that are not UTF-8 could reach the hosts
  // file and make every later reading of it fail.
  if (auto utf8 = endpoint::text::check_utf8(stored); !utf8) {
    return std::unexpected(Error(utf8.error().message()).context("decode PlaintextConfig JSON from KV"));
  }
  auto policy = policy_config::plaintext_config_from_json(stored);
  if (!policy) return std::unexpected(Error(policy.error().message()).context("decode PlaintextConfig JSON from KV"));
  return std::move(*policy);
}

}  // namespace

asio::awaitable<void> blocker_run(BlockerInputs inputs, BlockerOptions options) {
  const auto& [config, state, applied_version] = inputs;
  std::uint64_t last = applied_version->load();
  auto started = co_await blocker_apply(config, state);
  if (!started) kLog.warn("startup blocker apply failed", {{"error", started.error().report()}});
  // The start-up application is owed until one succeeds; it is retried from
  // the second tick on, the first coming at once.
  bool owed = !started;
  bool first_tick = true;

  rt::Interval interval(co_await asio::this_coro::executor, options.period, rt::MissedTicks::Burst);
  for (;;) {
    co_await interval.tick();
    const std::uint64_t current = applied_version->load();
    const bool retry = owed && !first_tick;
    first_tick = false;
    if (current == last && !retry) continue;
    if (current != last) {
      kLog.debug("applied_version changed; re-applying blocker", {{"from", last}, {"to", current}});
    }
    auto applied = co_await blocker_apply(config, state);
    if (!applied) {
      kLog.warn("blocker re-apply failed; will retry", {{"error", applied.error().report()}});
      continue;
    }
    last = current;
    owed = false;
  }
}

asio::awaitable<Result<void>> blocker_apply(const BlockerConfig& config, storage::Storage state) {
  std::string key(kConfigKey);
  auto stored = co_await storage::kv_get(state, std::move(key));
  if (!stored) co_return std::unexpected(stored.error().to_error().context("read last_config_plaintext from state DB"));
  if (!*stored) {
    kLog.info("no last_config_plaintext in KV; blocker no-op");
    co_return Result<void>();
  }
  auto policy = decode_policy(**stored);
  if (!policy) co_return std::unexpected(std::move(policy.error()));

  auto job = [config, policy = std::move(*policy)] { return endpoint::blocker::apply_blocklists(config, policy); };
  auto applied = co_await rt::run_blocking(state.blocking_pool(), std::move(job));
  if (!applied) co_return std::unexpected(applied.error().to_error().context("apply blocklist to OS"));
  kLog.info("blocker applied");
  co_return Result<void>();
}

}  // namespace vellmark::core::net::blocker_task
