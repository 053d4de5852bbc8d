#pragma once
// JSON documents assembled or inspected at run time, with nlohmann::json.
//
// nlohmann's plain `json` keeps object keys sorted by byte value, so dumping
// one writes its keys in ascending byte order at every depth: the form the
// system uses for objects built at run time (request bodies, the schema, the
// alert body). Outside input is parsed with our strict reader, which bounds
// nesting at 127 levels and reports faults with their position, and is then
// built into a document. Include this header only where documents are needed.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "endpoint/json/reader.h"
#include "endpoint/json/record.h"

namespace vellmark::endpoint::json {

// Parses `text` into a document: standard JSON, at most 127 levels, strings
// checked as UTF-8, only white space after the value. A key given twice keeps
// the later value. An integer beyond the 64-bit ranges stays an integer, the
// nearest one a document holds (2^64-1, or -2^63 below zero), so that a
// count read from it is capped rather than lost. Returns the reader's
// failure otherwise.
std::expected<nlohmann::json, ReadError> parse_document(std::string_view text);

// Reads one value of any kind at the reader's position into `out`.
bool read_document(Reader& r, nlohmann::json& out);

// Compact text of `doc` with sorted keys. Never throws: bytes that are not
// UTF-8 in a string are replaced by U+FFFD.
std::string dump_sorted(const nlohmann::json& doc);

// A record field may hold a whole document (read as any value, written sorted).
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& r, nlohmann::json& out) { return read_document(r, out); }
  static void write(Writer& w, const nlohmann::json& value) { w.raw(dump_sorted(value)); }
};

}  // namespace vellmark::endpoint::json
