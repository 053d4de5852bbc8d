// Fuzzes the Bech32 decoder and the identity parser: whatever decodes must
// encode back to the same text (in lower case), and a parsed identity must
// print as the upper-case form of its input.

#include "crypto/bech32.h"
#include "crypto/x25519.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string with_case(std::string_view text, int (*convert)(int)) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [&](unsigned char c) { return static_cast<char>(convert(c)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bech32 = vellmark::crypto::bech32;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = bech32::decode(text, bech32::kNoLimit)) {
    if (bech32::encode(decoded->hrp, decoded->data) != with_case(text, ::tolower)) __builtin_trap();
  }
  if (auto id = vellmark::crypto::x25519::Identity::parse(text)) {
    if (id->to_text() != with_case(text, ::toupper)) __builtin_trap();
  }
  return 0;
}
