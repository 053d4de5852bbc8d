// Fuzzes the strict JSON reader. Whatever it accepts must dump to text that
// it reads back as the same document, and skipping a value must accept and
// refuse exactly what reading it does, with the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "endpoint/json/dom.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = vellmark::endpoint::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto doc = json::parse_document(text);
  json::Reader skipper(text);
  const bool skipped = skipper.skip_value() && skipper.finish();
  if (doc) {
    const auto again = json::parse_document(json::dump_sorted(*doc));
    if (!skipped || !again || *again != *doc) __builtin_trap();
  } else if (doc.error().reason != "invalid unicode code point") {
    // Skipping does not look inside strings for UTF-8, so only a refusal for
    // another reason must be the same on both paths.
    if (skipped || skipper.error() != doc.error()) __builtin_trap();
  }
  return 0;
}
