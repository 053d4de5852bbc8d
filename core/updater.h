#pragma once
// The update checker's start-up hooks.
//
// The supervisor hands the checker the receiving end of the heartbeat's
// update wake and keeps a closed receiver in its place. This build has no
// update checker yet: spawn_updater starts nothing.

#include <asio/any_io_executor.hpp>

#include <optional>

#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/task.h"

namespace vellmark::core::updater {

using SignalReceiver = endpoint::runtime::Receiver<endpoint::runtime::Signal>;

// A signal receiver that is already closed (its only sender is gone).
SignalReceiver closed_signal_receiver();

// Starts the update checker on `executor` with the update wake receiver and
// returns its handle; nothing when the checker is not to run. Today it never
// runs: the receiver is dropped and nothing is returned.
std::optional<endpoint::runtime::TaskHandle> spawn_updater(const asio::any_io_executor& executor,
                                                           SignalReceiver update_wake);

}  // namespace vellmark::core::updater
