#pragma once
// Test support: loading the official vector files (crypto/tests/vectors,
// see SOURCES.md there) and hex conversion.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::crypto::testing_vectors {

// The parsed vector file `relative` below the vector folder. A file that is
// missing or unreadable throws with its path, so the failing test names it
// instead of reporting a JSON parse error.
inline nlohmann::json load(const std::string& relative) {
  const std::string path = std::string(VL_SOURCE_DIR) + "/crypto/tests/vectors/" + relative;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("test vector file missing or unreadable: " + path);
  return nlohmann::json::parse(in);
}

inline std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace vellmark::crypto::testing_vectors
