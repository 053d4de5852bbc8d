// Fuzzes both base64 decoders. Canonical decoding means every text that
// decodes must be exactly the encoding of what it decodes to.

#include "crypto/base64.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace b64 = vellmark::crypto::base64;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::uint8_t> out(b64::decoded_size(text));
  if (auto n = b64::decode_into(text, out)) {
    if (*n != out.size() || b64::encode(std::span(out).first(*n)) != text) __builtin_trap();
  }
  if (auto bytes = b64::decode_unpadded(text)) {
    if (b64::encode_unpadded(*bytes) != text) __builtin_trap();
  }
  return 0;
}
