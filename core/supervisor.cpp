#include "core/supervisor.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/updater.h"
#include "core/version.h"
#include "crypto/crypto_error.h"
#include "crypto/random.h"
#include "endpoint/keys.h"
#include "endpoint/log/log.h"
#include "endpoint/rfc3339.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/select.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/text/utf8.h"
#include "helper/helper_client.h"
#include "helper/socket_path.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's allocation of the
// larger coroutine frames here (its recycling allocator pairs its own new and
// delete); the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellmark::core::supervisor {

namespace {

namespace rt = endpoint::runtime;
namespace keys = endpoint::keys;
namespace storage = endpoint::storage;
using endpoint::runtime::Outcome;
using endpoint::runtime::Signal;
using endpoint::runtime::TaskHandle;
using FamilyKey = crypto::WipedArray<32>;

constexpr endpoint::log::Logger kLog{"vellmark_core"};

asio::awaitable<rt::BlockingPool*> current_blocking_pool() {
  auto executor = co_await asio::this_coro::executor;
  co_return rt::Runtime::blocking_pool_of(executor);
}

Error no_runtime_error() {
  return Error("the supervisor must run on a Runtime (no blocking pool for the state store)");
}

asio::awaitable<Result<void>> run_scaffold(std::chrono::milliseconds period) {
  kLog.info("scaffold mode: no enrollment / family key present; ticking then exiting");
  for (int tick = 0; tick < 3; ++tick) {
    kLog.info("tick", {{"tick", tick}});
    co_await rt::sleep_for(period);
  }
  co_return Result<void>();
}

// The end of a task; a missing handle never ends.
asio::awaitable<Outcome> task_end(const std::optional<TaskHandle>& handle) {
  if (handle) co_return co_await handle->wait();
  const rt::Notify never;
  co_await never.wait();
  co_return Outcome{};
}

// The tasks in the order of the wait's branches 2 to 7, and of the aborts.
struct WatchedTask {
  const std::optional<TaskHandle>* handle;
  std::string_view name;  // as in "<name> task exited unexpectedly"
};

std::array<WatchedTask, 6> watched_tasks(const BackgroundTasks& tasks) {
  return {{{&tasks.heartbeat, "heartbeat"},
           {&tasks.config_sync, "config sync"},
           {&tasks.alert_dispatch, "alert dispatch"},
           {&tasks.scheduler, "scheduler"},
           {&tasks.blocker, "blocker"},
           {&tasks.byok_sync, "byok_sync"}}};
}

// Stops the scheduler cooperatively, then aborts every task without waiting.
asio::awaitable<void> stop_tasks(BackgroundTasks& tasks, const std::optional<TaskHandle>& updater) {
  // Fails only when the scheduler has already ended; nothing to do then.
  (void)co_await tasks.scheduler_shutdown.send(Signal{});
  for (const auto& task : watched_tasks(tasks)) {
    if (*task.handle) (*task.handle)->abort();
  }
  if (updater) updater->abort();
}

// What the background start has gathered before the channels exist.
struct BackgroundParts {
  storage::Storage state;
  storage::Storage alerts;
  std::shared_ptr<helper::Capturer> capturer;
  endpoint::uuid::Uuid endpoint_id;
  net::blocker_task::BlockerConfig blocker_config;
  std::array<net::api::ApiClient, 4> clients;  // heartbeat, config sync, alert dispatch, BYOK sync
};

// Creates the channels and the shared state, then starts the tasks in the
// order heartbeat, configuration sync, alert dispatch, scheduler, blocker,
// BYOK sync.
BackgroundTasks spawn_tasks(const asio::any_io_executor& executor, BackgroundParts parts,
                            const FamilyKey& family_key, const SupervisorOptions& options) {
  auto [force_refresh_tx, force_refresh_rx] = rt::channel<Signal>(kForceRefreshCapacity);
  auto [update_wake_tx, update_wake_rx] = rt::channel<Signal>(kUpdateWakeCapacity);
  auto [control_shutdown_tx, control_shutdown_rx] = rt::channel<Signal>(kControlShutdownCapacity);
  auto [alert_wake_tx, alert_wake_rx] = rt::channel<Signal>(kAlertWakeCapacity);
  auto [scheduler_shutdown_tx, scheduler_shutdown_rx] = rt::channel<Signal>(kSchedulerShutdownCapacity);
  auto applied_version = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto activity = std::make_shared<activity::ActivityRing>();
  const auto started_at = std::chrono::steady_clock::now();
  const rt::Notify config_applied;

  BackgroundTasks tasks;
  tasks.alert_wake = alert_wake_tx;
  tasks.applied_version = applied_version;
  tasks.update_wake = std::move(update_wake_rx);
  tasks.control_shutdown = std::move(control_shutdown_rx);
  tasks.scheduler_shutdown = std::move(scheduler_shutdown_tx);

  net::heartbeat::HeartbeatInputs heartbeat_inputs{
      .client = std::move(parts.clients[0]),
      .applied_version = applied_version,
      .activity = activity,
      .started_at = started_at,
      .sinks = {{std::move(force_refresh_tx), std::move(update_wake_tx), std::move(control_shutdown_tx)}},
  };
  tasks.heartbeat = rt::spawn(executor, net::heartbeat::heartbeat_run(std::move(heartbeat_inputs), options.heartbeat));

  net::config_sync::ConfigSyncInputs config_sync_inputs{
      .client = std::move(parts.clients[1]),
      .state = parts.state,
      .applied_version = applied_version,
      .force_refresh = std::move(force_refresh_rx),
      .config_applied = config_applied,
      .family_key = family_key,
  };
  tasks.config_sync =
      rt::spawn(executor, net::config_sync::config_sync_run(std::move(config_sync_inputs), options.config_sync));

  net::alert_dispatch::AlertDispatchInputs dispatch_inputs{
      .client = std::move(parts.clients[2]),
      .queue = parts.alerts,
      .alert_wake = std::move(alert_wake_rx),
  };
  tasks.alert_dispatch =
      rt::spawn(executor, net::alert_dispatch::alert_dispatch_run(std::move(dispatch_inputs), options.alert_dispatch));

  scheduler::SchedulerInputs scheduler_inputs{
      .capturer = std::move(parts.capturer),
      .state = parts.state,
      .alerts = std::move(parts.alerts),
      .alert_wake = std::move(alert_wake_tx),
      .activity = std::move(activity),
      .config_applied = config_applied,
      .shutdown = std::move(scheduler_shutdown_rx),
      .family_key = family_key,
      .endpoint_id = parts.endpoint_id,
  };
  tasks.scheduler = rt::spawn(executor, scheduler::scheduler_run(std::move(scheduler_inputs), options.scheduler));

  net::blocker_task::BlockerInputs blocker_inputs{
      .config = std::move(parts.blocker_config),
      .state = parts.state,
      .applied_version = applied_version,
  };
  tasks.blocker = rt::spawn(executor, net::blocker_task::blocker_run(std::move(blocker_inputs), options.blocker));

  net::byok_sync::ByokSyncInputs byok_sync_inputs{.client = std::move(parts.clients[3]), .family_key = family_key};
  tasks.byok_sync =
      rt::spawn(executor, net::byok_sync::byok_sync_run(std::move(byok_sync_inputs), options.byok_sync));

  return tasks;
}

}  // namespace

asio::awaitable<Result<void>> run_supervisor(asio::awaitable<void> external_stop, SupervisorOptions options) {
  kLog.info("vellmark-core starting", {{"version", kVersion}});
  rt::BlockingPool* pool = co_await current_blocking_pool();
  if (pool == nullptr) co_return std::unexpected(no_runtime_error());

  auto opened = co_await storage::storage_open(*pool, "state.db");
  if (!opened) co_return std::unexpected(opened.error().to_error());
  const storage::Storage state = std::move(*opened);

  const std::string started = endpoint::rfc3339::format_offset(endpoint::rfc3339::now());
  if (auto stored = co_await storage::kv_set(state, "last_start_at", started); !stored) {
    co_return std::unexpected(stored.error().to_error());
  }

  auto background = co_await start_background(state, options);
  if (!background) co_return std::unexpected(std::move(background.error()));
  if (!*background) {
    auto scaffold = co_await run_scaffold(options.scaffold_tick);
    co_return scaffold;
  }
  BackgroundTasks& tasks = **background;

  auto executor = co_await asio::this_coro::executor;
  auto update_wake = std::exchange(tasks.update_wake, updater::closed_signal_receiver());
  const auto updater_task = updater::spawn_updater(executor, std::move(update_wake), options.updater);
  kLog.info("supervisor running; awaiting shutdown signal");

  const std::optional<Error> end = co_await wait_for_stop(tasks, std::move(external_stop));
  co_await stop_tasks(tasks, updater_task);
  background->reset();
  kLog.info("supervisor exiting");
  if (end) co_return std::unexpected(*end);
  co_return Result<void>();
}

asio::awaitable<Result<std::optional<BackgroundTasks>>> start_background(storage::Storage state,
                                                                         const SupervisorOptions& options) {
  const std::string base_url = net::api::control_plane_base_url();
  // Checked first, so that a broken setting stops every start, enrolled or not.
  auto blocker_config = endpoint::blocker::blocker_config_from_env();
  if (!blocker_config) co_return std::unexpected(Error("read blocker settings: " + blocker_config.error().display()));

  auto loaded = load_family_key();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded) co_return std::optional<BackgroundTasks>();
  const FamilyKey family_key = std::move(**loaded);  // it and every copy wipe themselves

  auto alerts = co_await storage::storage_open(state.blocking_pool(), "alerts_pending.db");
  if (!alerts) co_return std::unexpected(alerts.error().to_error().context("open alerts DB for supervisor"));

  std::shared_ptr<helper::Capturer> capturer = options.capturer;
  if (!capturer) {
    capturer = helper::make_helper_capture_client(helper::helper_socket_path(::geteuid(), helper::SocketRole::Service));
  }
  const endpoint::uuid::Uuid endpoint_id = resolve_endpoint_id();

  auto executor = co_await asio::this_coro::executor;
  std::vector<net::api::ApiClient> clients;
  for (int i = 0; i < 4; ++i) {
    auto client = net::api::build_api_client(executor, base_url, options.api);
    if (!client) co_return std::unexpected(std::move(client.error()).context("spawn background tasks"));
    clients.push_back(std::move(*client));
  }

  BackgroundParts parts{
      .state = std::move(state),
      .alerts = std::move(*alerts),
      .capturer = std::move(capturer),
      .endpoint_id = endpoint_id,
      .blocker_config = std::move(*blocker_config),
      .clients = {std::move(clients[0]), std::move(clients[1]), std::move(clients[2]), std::move(clients[3])},
  };
  auto tasks = spawn_tasks(executor, std::move(parts), family_key, options);
  co_return std::move(tasks);
}

asio::awaitable<std::optional<Error>> wait_for_stop(const BackgroundTasks& tasks, asio::awaitable<void> external_stop) {
  const auto watched = watched_tasks(tasks);
  auto ended = co_await rt::select(rt::recv(tasks.control_shutdown), std::move(external_stop),
                                   task_end(*watched[0].handle), task_end(*watched[1].handle),
                                   task_end(*watched[2].handle), task_end(*watched[3].handle),
                                   task_end(*watched[4].handle), task_end(*watched[5].handle));
  switch (ended.index()) {
    case 0:
      kLog.info("shutdown requested by control plane");
      if (!std::get<0>(ended)) {
        // The heartbeat holds the only sender: it has gone.
        co_return Error("control-plane shutdown channel closed").context("heartbeat task exited unexpectedly");
      }
      co_return std::nullopt;
    case 1:
      kLog.info("external shutdown requested (Ctrl-C or SCM Stop)");
      co_return std::nullopt;
    default:
      break;
  }
  const std::size_t task = ended.index() - 2;
  const Outcome outcome = std::visit(
      [](const auto& value) -> Outcome {
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Outcome>) {
          return value;
        } else {
          return Outcome{};
        }
      },
      ended);
  const std::string message = fmt::format("{} task exited unexpectedly", watched[task].name);
  const std::string result = outcome.describe();
  kLog.warn(message, {{"result", result}});
  co_return Error(result).context(message);
}

Result<std::optional<crypto::WipedArray<32>>> load_family_key() {
  auto slot = keys::read_slot(keys::kFamilyKey);
  if (!slot) return std::unexpected(Error("load family key: " + slot.error().display()));
  if (!*slot) {
    kLog.debug("family key not in keychain; scaffold mode");
    return std::nullopt;
  }
  std::vector<std::uint8_t>& bytes = **slot;
  if (bytes.size() != 32) {
    const std::size_t got = bytes.size();
    crypto::wipe(bytes);
    const auto wrong = endpoint::EndpointError::config(crypto::CryptoError::invalid_key_length(32, got).display());
    return std::unexpected(Error("load family key: " + wrong.display()));
  }
  Result<std::optional<FamilyKey>> key(std::in_place, std::in_place);
  std::copy(bytes.begin(), bytes.end(), (*key)->begin());
  crypto::wipe(bytes);
  return key;
}

endpoint::uuid::Uuid resolve_endpoint_id() {
  if (auto value = endpoint::text::utf8_env("VL_ENDPOINT_ID")) {
    if (auto id = endpoint::uuid::parse(*value)) return *id;
  }
  if (auto stored = keys::load_endpoint_id(); stored && *stored) {
    if (auto id = endpoint::uuid::parse(**stored)) return *id;
  }
  return endpoint::uuid::generate_v4();
}

}  // namespace vellmark::core::supervisor
