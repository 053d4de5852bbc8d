#pragma once
// The blocker task: enforces the blocklists of the stored policy on this PC
// (the hosts section and the browsers' URL-blocklist policies, written by
// endpoint/blocker.h).
//
// It applies the stored policy once when it starts and again whenever
// configuration sync publishes a new applied version; a failed application
// is tried again at every tick until one succeeds (the start-up one too, so
// a PC that boots without its control plane still gets its stored
// blocklists as soon as they can be written).
//
//   blocker_run(BlockerInputs{...}, options)   the task body (spawn it)
//   blocker_apply(config, state)               one application
//
// Log target "vellmark_core::net::blocker_task".

#include <asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "endpoint/blocker.h"
#include "endpoint/error_chain.h"
#include "endpoint/storage.h"

namespace vellmark::core::net::blocker_task {

using endpoint::blocker::BlockerConfig;

// What the task is handed at spawn; it owns all of it.
struct BlockerInputs {
  BlockerConfig config;               // where the hosts file and the policies lie
  endpoint::storage::Storage state;   // state.db: the stored policy
  std::shared_ptr<const std::atomic<std::uint64_t>> applied_version;  // written by configuration sync
};

struct BlockerOptions {
  // How often the task looks at the applied version.
  std::chrono::milliseconds period{5000};
};

// The task body; never returns by itself (abort it). Reads the applied
// version before the start-up application, then at every tick (the first at
// once, missed ones at once one after another): a version other than the
// last one applied, or an application still owed, runs blocker_apply.
// Failures are logged as warnings and retried at the next tick.
asio::awaitable<void> blocker_run(BlockerInputs inputs, BlockerOptions options = {});

// One application of the stored policy (key last_config_plaintext). No
// stored policy: nothing is written, and that is success. Fails, writing
// nothing, with "read last_config_plaintext from state DB" or "decode
// PlaintextConfig JSON from KV" around the cause, or with "apply blocklist
// to OS" around the blocker's Io error (see apply_blocklists for what was
// written by then). The file work runs on the state store's blocking pool.
asio::awaitable<Result<void>> blocker_apply(const BlockerConfig& config, endpoint::storage::Storage state);

}  // namespace vellmark::core::net::blocker_task
