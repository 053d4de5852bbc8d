// Fuzzes the queued-alert reader: whatever it accepts must be written as a
// payload that reads back as the same alert.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/alert.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace alert = vellmark::core::alert;
  const auto decoded = alert::decode_queued_alert(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  const auto again = alert::decode_queued_alert(alert::alert_to_json(*decoded));
  if (!again || *again != *decoded) __builtin_trap();
  return 0;
}
