#pragma once
// Test support: loading the official vector files and hex conversion.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::crypto::testing_vectors {

inline nlohmann::json load(const std::string& relative) {
  std::ifstream in(std::string(VL_VECTORS_DIR) + "/" + relative);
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
