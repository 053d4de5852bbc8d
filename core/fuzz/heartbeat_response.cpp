// Fuzzes the heartbeat reply reader: whatever it accepts must be written
// back as a reply that reads as the same value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/net/heartbeat.h"
#include "endpoint/json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace heartbeat = vellmark::core::net::heartbeat;
  const auto read = heartbeat::heartbeat_response_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!read) return 0;
  const auto again = heartbeat::heartbeat_response_from_json(vellmark::endpoint::json::to_json(*read));
  if (!again || *again != *read) __builtin_trap();
  return 0;
}
