// Fuzzes the byte reader of the policy configuration. Whatever it accepts must
// be written as text that the text reader reads back as the same record and
// that writes out unchanged.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/policy_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pc = vellmark::core::policy_config;
  const auto config = pc::plaintext_config_from_bytes(std::span(data, size));
  if (!config) return 0;
  const std::string written = pc::plaintext_config_to_json(*config);
  const auto again = pc::plaintext_config_from_json(written);
  if (!again || *again != *config || pc::plaintext_config_to_json(*again) != written) __builtin_trap();
  return 0;
}
