/*
 * Holds the process-wide subscriber behind a mutex, beside an atomic copy of its filter's max
 * level. install sets it only once, and exchange swaps it freely. enabled and emit first compare
 * the level against that atomic, then take a shared copy of the subscriber under the lock and
 * check its full filter. emit then writes the event to each sink outside the lock.
 */
#include "endpoint/log/log.h"

#include <atomic>
#include <mutex>

#include "endpoint/log/sinks.h"

namespace vellmark::endpoint::log {
namespace {

// The one process-wide subscriber. `max_level` mirrors its filter so that a
// filtered-out call costs a single relaxed load.
struct Global {
  std::mutex mutex;
  std::shared_ptr<const Subscriber> subscriber;
  // 0 while no subscriber is set, which rejects every level.
  std::atomic<std::uint8_t> max_level{0};
};

Global& global() {
  static Global g;
  return g;
}

std::shared_ptr<const Subscriber> current() {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // Returns a copy, so the subscriber stays alive even if exchange() replaces it while sinks are
  // writing.
  return g.subscriber;
}

void set_locked(Global& g, std::shared_ptr<const Subscriber> subscriber) {
  // A null subscriber stores 0, so every later call stops at the level check.
  g.max_level.store(subscriber ? subscriber->filter.max_level() : 0, std::memory_order_relaxed);
  g.subscriber = std::move(subscriber);
}

}  // namespace

bool install(Subscriber subscriber) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  // A second install fails while one is set; exchange() is the only way to replace it.
  if (g.subscriber) return false;
  set_locked(g, std::make_shared<const Subscriber>(std::move(subscriber)));
  return true;
}

std::shared_ptr<const Subscriber> exchange(std::shared_ptr<const Subscriber> subscriber) {
  auto& g = global();
  std::lock_guard lock(g.mutex);
  auto previous = std::move(g.subscriber);
  set_locked(g, std::move(subscriber));
  return previous;
}

bool init_from_env(std::vector<std::shared_ptr<Sink>> extra) {
  // The stream sink comes first, then the extra sinks in the order given.
  Subscriber subscriber{Filter::from_env(), {std::make_shared<StreamSink>(colour_from_env())}};
  for (auto& sink : extra) subscriber.sinks.push_back(std::move(sink));
  return install(std::move(subscriber));
}

bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > global().max_level.load(std::memory_order_relaxed)) return false;
  const auto subscriber = current();
  return subscriber && subscriber->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
  if (static_cast<std::uint8_t>(level) > global().max_level.load(std::memory_order_relaxed)) return;
  const auto subscriber = current();
  // The atomic only bounds the filter, and the subscriber may have changed since the load, so the
  // full filter is still checked.
  if (!subscriber || !subscriber->filter.enabled(level, target)) return;
  // The fields span points into the initializer list, which lives only until emit returns.
  const Event event{std::chrono::system_clock::now(), level, target, message,
                    std::span<const Field>(fields.begin(), fields.size())};
  for (const auto& sink : subscriber->sinks) sink->write(event);
}

}  // namespace vellmark::endpoint::log
