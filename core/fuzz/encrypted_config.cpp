// Fuzzes the reader of the control plane's configuration reply. Whatever it
// accepts must be written (object form, canonical base64) as text that reads
// back as the same record and writes out unchanged.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "core/net/config_sync.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cs = vellmark::core::net::config_sync;
  namespace json = vellmark::endpoint::json;
  const auto config = cs::encrypted_config_from_json(std::span(data, size));
  if (!config) return 0;
  const std::string written = json::to_json(*config);
  const auto again = cs::encrypted_config_from_json(
      std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
  if (!again || *again != *config || json::to_json(*again) != written) __builtin_trap();
  return 0;
}
