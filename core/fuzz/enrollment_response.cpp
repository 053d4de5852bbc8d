// Fuzzes the reader of the control plane's enrollment reply: whatever it
// accepts must be written back as JSON that reads as the same reply.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/enrollment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace enrollment = vellmark::core::enrollment;
  const auto decoded =
      enrollment::decode_enrollment_response(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!decoded) return 0;
  const auto again = enrollment::decode_enrollment_response(vellmark::endpoint::json::to_json(*decoded));
  if (!again || *again != *decoded) __builtin_trap();
  return 0;
}
