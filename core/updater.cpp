#include "core/updater.h"

#include <utility>

namespace vellmark::core::updater {

SignalReceiver closed_signal_receiver() {
  auto [sender, receiver] = endpoint::runtime::channel<endpoint::runtime::Signal>(1);
  return std::move(receiver);  // the sender goes here, closing the channel
}

std::optional<endpoint::runtime::TaskHandle> spawn_updater(const asio::any_io_executor&,
                                                           SignalReceiver) {
  return std::nullopt;
}

}  // namespace vellmark::core::updater
