#include "core/net/wake_loop.h"

#include <asio/this_coro.hpp>

#include <variant>

#include "endpoint/runtime/select.h"
#include "endpoint/runtime/timer.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's allocation of the
// coroutine frames here (its recycling allocator pairs its own new and
// delete); the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellmark::core::net {

namespace rt = endpoint::runtime;

asio::awaitable<void> run_on_tick_or_wake(std::chrono::milliseconds period, const rt::Receiver<rt::Signal>& wake,
                                          const endpoint::log::Logger& log, WakeLogTexts texts,
                                          std::function<asio::awaitable<void>()> pass) {
  rt::Interval interval(co_await asio::this_coro::executor, period, rt::MissedTicks::Burst);
  for (;;) {
    const auto woke = co_await rt::select(interval.tick(), rt::recv(wake));
    if (woke.index() == 1) {
      if (!std::get<1>(woke)) {
        log.info(texts.closed);
        co_return;
      }
      log.debug(texts.woken);
    }
    co_await pass();
  }
}

}  // namespace vellmark::core::net
