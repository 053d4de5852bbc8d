// Fuzzes the hosts-file rebuild. Whatever the old text, the new one must end
// with our section and hold no other marker line, and rebuilding it again
// must change nothing but carriage returns (one CR before each LF goes at
// every rebuild), so earlier sections never pile up.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "endpoint/blocker.h"
#include "endpoint/text/utf8.h"

namespace {

namespace blocker = vellmark::endpoint::blocker;

std::string without_cr(std::string s) {
  std::erase(s, '\r');
  return s;
}

bool is_marker(std::string_view line) {
  const std::string_view t = vellmark::endpoint::text::trim_unicode_white_space(line);
  return t == blocker::kBeginMarker || t == blocker::kEndMarker;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view domains[] = {"a.example", "b.example"};
  const std::string section = std::string(blocker::kBeginMarker) + "\n0.0.0.0 a.example\n0.0.0.0 b.example\n" +
                              std::string(blocker::kEndMarker) + "\n";

  const std::string rebuilt = blocker::rebuild_hosts(text, domains);
  if (!rebuilt.ends_with(section)) __builtin_trap();
  std::string_view kept(rebuilt.data(), rebuilt.size() - section.size());
  while (!kept.empty()) {
    const std::size_t end = kept.find('\n');
    if (end == std::string_view::npos) __builtin_trap();  // every kept line ends with a LF
    std::string_view line = kept.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (is_marker(line)) __builtin_trap();
    kept.remove_prefix(end + 1);
  }
  if (without_cr(blocker::rebuild_hosts(rebuilt, domains)) != without_cr(rebuilt)) __builtin_trap();
  return 0;
}
