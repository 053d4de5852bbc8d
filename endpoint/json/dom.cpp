/*
 * Builds nlohmann::json documents from text with the strict Reader and writes them back compactly.
 * parse_document runs read_document and then requires that only white space remains, returning the
 * reader's first error otherwise. read_document peeks each value's kind and recurses into array
 * elements and object members, so the reader's depth limit also bounds this recursion.
 */
#include "endpoint/json/dom.h"

#include <cstdint>
#include <limits>

namespace vellmark::endpoint::json {

std::expected<nlohmann::json, ReadError> parse_document(std::string_view text) {
  Reader r(text);
  nlohmann::json doc;
  // finish runs only when the value was read, and the error returned is the first one recorded.
  if (!read_document(r, doc) || !r.finish()) return std::unexpected(r.error());
  return doc;
}

bool read_document(Reader& r, nlohmann::json& out) {
  if (!r.ok()) return false;
  switch (r.peek()) {
    case Kind::Null:
      out = nullptr;
      return r.read_null("null");
    case Kind::Bool: {
      bool value = false;
      if (!r.read_bool(value)) return false;
      out = value;
      return true;
    }
    case Kind::Number: {
      Number n;
      if (!r.read_number(n)) return false;
      switch (n.type) {
        case Number::Type::Unsigned: out = n.unsigned_value; break;
        case Number::Type::Negative: out = n.negative_value; break;
        case Number::Type::Float: out = n.float_value; break;
        case Number::Type::BigInteger:
          // Stays an integer: the nearest one a document can hold.
          if (n.integer_text.starts_with('-')) {
            out = std::numeric_limits<std::int64_t>::min();
          } else {
            out = std::numeric_limits<std::uint64_t>::max();
          }
          break;
      }
      return true;
    }
    case Kind::String: {
      std::string value;
      if (!r.read_string(value)) return false;
      out = std::move(value);
      return true;
    }
    case Kind::Array:
      out = nlohmann::json::array();
      if (!r.begin_array()) return false;
      while (r.next_element()) {
        nlohmann::json item;
        if (!read_document(r, item)) return false;
        out.push_back(std::move(item));
      }
      // next_element returns false both on the closing bracket and on a failure; ok() tells the
      // two apart.
      return r.ok();
    case Kind::Object: {
      out = nlohmann::json::object();
      if (!r.begin_object()) return false;
      std::string key;
      while (r.next_key(key)) {
        nlohmann::json value;
        if (!read_document(r, value)) return false;
        // Assignment by key replaces an earlier member, so in {"a":1,"a":2} the value 2 is kept.
        out[key] = std::move(value);
      }
      return r.ok();
    }
    case Kind::End:
    case Kind::Invalid: break;
  }
  return r.skip_value();  // reports the syntax fault
}

std::string dump_sorted(const nlohmann::json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vellmark::endpoint::json
