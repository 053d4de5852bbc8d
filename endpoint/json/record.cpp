/*
 * Builds the texts that record reading puts after "expected" in its failures, such as "struct
 * Cadence with 2 elements" for a short array.
 */
#include "endpoint/json/record.h"

#include <fmt/format.h>

namespace vellmark::endpoint::json::detail {

std::string struct_expectation(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length_expectation(std::string_view name, std::size_t size) {
  return fmt::format("struct {} with {} elements", name, size);
}

std::string enum_expectation(std::string_view name) { return fmt::format("internally tagged enum {}", name); }

}  // namespace vellmark::endpoint::json::detail
