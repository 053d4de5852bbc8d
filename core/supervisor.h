#pragma once
// The supervisor: the service's main loop, shared by the systemd and the
// console run modes (only the external stop differs).
//
//   run_supervisor(stop)     open state.db, record the start time, start the
//                            background tasks and wait for the first of: an
//                            external stop, a shutdown asked for by the control
//                            plane, the end of any task; then stop them all.
//   start_background(state)  read the blocker's settings, load the family key,
//                            open the alert queue, build the control-plane
//                            clients, create the channels and spawn the
//                            tasks; nothing without a family key (not
//                            enrolled: scaffold mode).
//
// Without a family key the supervisor logs three "tick" events one period
// apart and returns. The update checker starts when VL_ENDPOINT_ID holds a
// UUID (core/updater.h); the wait does not watch it.
//
// Log target "vellmark_core".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/activity.h"
#include "core/net/alert_dispatch.h"
#include "core/net/api_client.h"
#include "core/net/blocker_task.h"
#include "core/net/byok_sync.h"
#include "core/net/config_sync.h"
#include "core/net/heartbeat.h"
#include "core/scheduler.h"
#include "core/updater.h"
#include "crypto/wiped_array.h"
#include "endpoint/error_chain.h"
#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/notify.h"
#include "endpoint/runtime/task.h"
#include "endpoint/storage.h"
#include "endpoint/uuid.h"
#include "helper/capture.h"

namespace vellmark::core::supervisor {

using SignalSender = endpoint::runtime::Sender<endpoint::runtime::Signal>;
using SignalReceiver = endpoint::runtime::Receiver<endpoint::runtime::Signal>;

// Capacities of the five signal channels, in the order they are created.
inline constexpr std::size_t kForceRefreshCapacity = 4;
inline constexpr std::size_t kUpdateWakeCapacity = 4;
inline constexpr std::size_t kControlShutdownCapacity = 4;
inline constexpr std::size_t kAlertWakeCapacity = 64;
inline constexpr std::size_t kSchedulerShutdownCapacity = 4;

// Every period and fixed wait of the service, with production's values as
// defaults; each task gets its own part.
struct SupervisorOptions {
  std::chrono::milliseconds scaffold_tick{1000};               // sleep after each scaffold tick
  scheduler::SchedulerOptions scheduler{};                      // passed to scheduler_run
  net::heartbeat::HeartbeatOptions heartbeat{};                 // period 60 s
  net::config_sync::ConfigSyncOptions config_sync{};            // period 300 s
  net::alert_dispatch::AlertDispatchOptions alert_dispatch{};  // period 30 s
  net::blocker_task::BlockerOptions blocker{};                  // period 5 s
  net::byok_sync::ByokSyncOptions byok_sync{};                  // period 300 s, retry pause 15 s
  updater::UpdaterOptions updater{};                            // passed to spawn_updater
  net::api::ApiClientOptions api{};  // every control-plane client (the 15 s time-out)
  // For tests: the scheduler's capture source in place of the helper client
  // built from the helper socket path.
  std::shared_ptr<helper::Capturer> capturer = nullptr;
};

// What start_background hands the supervisor, every task's handle in it. The
// wait treats a missing handle as a task that never ends.
struct BackgroundTasks {
  SignalSender alert_wake;  // the first sender; the scheduler holds a copy
  std::shared_ptr<std::atomic<std::uint64_t>> applied_version;
  SignalReceiver update_wake;
  SignalReceiver control_shutdown;
  SignalSender scheduler_shutdown;
  std::optional<endpoint::runtime::TaskHandle> heartbeat;
  std::optional<endpoint::runtime::TaskHandle> config_sync;
  std::optional<endpoint::runtime::TaskHandle> alert_dispatch;
  std::optional<endpoint::runtime::TaskHandle> scheduler;
  std::optional<endpoint::runtime::TaskHandle> blocker;
  std::optional<endpoint::runtime::TaskHandle> byok_sync;
};

// Runs the supervisor until it stops. `external_stop` completes when an
// outside stop (SIGINT/SIGTERM) is requested; it is only awaited (started) by
// the wait of the running mode, never in scaffold mode. Runs on the
// multi-threaded runtime (Runtime::multi_thread) through block_on.
// Success after scaffold mode, an external stop or a shutdown asked for by
// the control plane. Fails with the error of state.db's opening or of
// storing last_start_at (unchanged), with start_background's error, or, after
// the orderly stop, with "<task> task exited unexpectedly" (its outcome as the
// cause) when a task ended (the control-plane shutdown channel closing counts
// as the heartbeat ending), so that the service manager restarts the service.
asio::awaitable<Result<void>> run_supervisor(asio::awaitable<void> external_stop,
                                             SupervisorOptions options = {});

// The background start (see the top of this file), with `state` the state
// store. Nothing when there is no family key. Fails, before any task is
// spawned, with:
//   "read blocker settings: config: VL_HOSTS_FILE is set but empty" (or
//                                        not UTF-8; VL_BROWSER_POLICY_ROOT
//                                        likewise), checked before the key
//   "load family key: <EndpointError>"   the slot cannot be read
//   "load family key: config: invalid key length: expected 32, got N"
//   "open alerts DB for supervisor"      (the cause attached)
//   "spawn background tasks"             an ApiClient cannot be built (cause attached)
asio::awaitable<Result<std::optional<BackgroundTasks>>> start_background(
    endpoint::storage::Storage state, const SupervisorOptions& options = {});

// The running supervisor's wait: the first of a message on (or the close of)
// control_shutdown, the external stop, and the end of any task that has a
// handle; checked from a random branch on, so none is preferred. Logs the
// event of the branch that ended it. Nothing for an orderly stop (the
// external stop or a control-plane shutdown message); else the error the
// supervisor returns once everything is stopped: "<task> task exited
// unexpectedly" with the task's outcome as the cause, or "heartbeat task
// exited unexpectedly" caused by "control-plane shutdown channel closed".
asio::awaitable<std::optional<Error>> wait_for_stop(const BackgroundTasks& tasks,
                                                    asio::awaitable<void> external_stop);

// The family key slot's 32 bytes; nothing when the slot is absent. Errors as
// start_background's "load family key" ones. The slot's bytes are wiped, and
// the key wipes itself.
Result<std::optional<crypto::WipedArray<32>>> load_family_key();

// The endpoint id of this run: VL_ENDPOINT_ID when it is set, UTF-8 and a
// UUID in any of the accepted text forms; else the endpoint_id slot when it
// holds one (a slot that cannot be read counts as absent); else a fresh
// random UUID, which is not stored.
endpoint::uuid::Uuid resolve_endpoint_id();

}  // namespace vellmark::core::supervisor
