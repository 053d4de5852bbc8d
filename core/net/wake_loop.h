#pragma once
// The loop of a control-plane task that a producer can wake (configuration
// sync, alert dispatch): one pass at once, then one per tick of the period
// (ticks missed while a pass runs fire at once, one after another) and one
// per message on the wake channel, the two never running at the same time.
//
//   auto pass = [&inputs] { return run_pass(inputs); };   // named: see runtime.h on g++ 12
//   co_await run_on_tick_or_wake(options.period, inputs.alert_wake, kLog, texts, std::move(pass));
//
// A pass a message started is logged first (texts.woken, DEBUG). The loop
// returns when the wake channel is closed and drained (texts.closed, INFO).

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "endpoint/log/log.h"
#include "endpoint/runtime/channel.h"

namespace vellmark::core::net {

struct WakeLogTexts {
  std::string_view woken;   // before a pass a wake message started
  std::string_view closed;  // when the wake channel closed and the loop ends
};

// Runs `pass` as above on the calling task until `wake` closes; the caller
// keeps `wake` and `log` alive meanwhile. Throws operation_aborted when the
// task is cancelled.
asio::awaitable<void> run_on_tick_or_wake(std::chrono::milliseconds period,
                                          const endpoint::runtime::Receiver<endpoint::runtime::Signal>& wake,
                                          const endpoint::log::Logger& log, WakeLogTexts texts,
                                          std::function<asio::awaitable<void>()> pass);

}  // namespace vellmark::core::net
