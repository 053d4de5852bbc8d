/*
 * Parses the filter, then swaps a subscriber with the in-memory sink into the process-wide log,
 * keeping the old one for the destructor to restore.
 */
#include "testing/log_capture.h"

#include <stdexcept>

namespace vellmark::testing {

LogCapture::LogCapture(std::string_view filter) : sink_(std::make_shared<endpoint::log::MemorySink>()) {
  auto parsed = endpoint::log::Filter::parse(filter);
  // A bad filter throws before `exchange`, so the global subscriber stays untouched.
  if (!parsed) throw std::invalid_argument(parsed.error());
  previous_ = endpoint::log::exchange(std::make_shared<const endpoint::log::Subscriber>(
      endpoint::log::Subscriber{std::move(*parsed), {sink_}}));
}

LogCapture::~LogCapture() { endpoint::log::exchange(std::move(previous_)); }

}  // namespace vellmark::testing
