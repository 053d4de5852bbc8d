#pragma once
// Records: describe a struct's JSON fields once, get a strict reader and a
// field-order writer from that description.
//
//   struct Cadence {
//     std::uint32_t active_seconds = 0;
//     std::uint32_t idle_seconds = 0;
//   };
//   constexpr auto json_record(json::Tag<Cadence>) {
//     return json::record("Cadence",
//                         json::field("active_seconds", &Cadence::active_seconds),
//                         json::field("idle_seconds", &Cadence::idle_seconds));
//   }
//   auto cadence = json::from_json<Cadence>(text);   // expected<Cadence, ReadError>
//   std::string out = json::to_json(*cadence);       // {"active_seconds":..,"idle_seconds":..}
//
// `json_record` is found by argument-dependent lookup, so it lives in the
// record's own namespace. Reading a record:
// - accepts an object: keys matched exactly; a key that names no field is
//   skipped with its value; a field given twice fails at once with
//   "duplicate field `k`"; at the end the fields are examined in declaration
//   order and the first required one that is missing fails with
//   "missing field `k`";
// - accepts an array of the field values in declaration order: one that ends
//   before a required field fails with "invalid length N, expected struct
//   Name with K elements", extra values fail with "trailing characters";
// - anything else fails with "invalid type: ..., expected struct Name".
// A field is required unless its member is a std::optional (absent or null
// give none) or it carries json::kDefault (absent keeps the value the
// member's initializer gives). Fields are written in declaration order; an
// empty optional is written as null, or left out with json::kOmitWhenAbsent.
//
// Values: bool ("a boolean"), std::string ("a string"), the fixed-width
// integers (range-checked: "u32", "i64", ...), std::vector ("a sequence"),
// std::optional, std::pair ("a tuple of size 2"), std::map with string keys
// ("a map"; a repeated key replaces the earlier entry), records, tagged
// unions (below), and any type with ADL functions
//   bool json_read(json::Reader&, T&);   void json_write(json::Writer&, const T&);
// or a specialisation of json::Codec<T> (for types of other libraries).
//
// Tagged unions: a std::variant of records whose JSON object carries the
// variant's tag under one key, at any position:
//   constexpr auto json_tagged_union(json::Tag<RegistryValue>) {   // variant<Sz, Dword>
//     return json::tagged_union<Sz, Dword>("kind", "RegistryValue", {"sz", "dword"});
//   }
// Reading goes through the whole object first: a non-object fails with
// "invalid type: ..., expected internally tagged enum Name", a tag that is no
// string with "... expected variant identifier", an unknown tag with
// "unknown variant `x`, expected ...", the tag twice or never with the
// duplicate- and missing-field texts; then the named record is read from the
// other keys (unknown keys ignored). Writing puts the tag first.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "endpoint/json/reader.h"
#include "endpoint/json/writer.h"

namespace vellmark::endpoint::json {

// --- describing records -----------------------------------------------------

template <typename T>
struct Tag {};

enum FieldFlag : unsigned {
  kDefault = 1u << 0,         // absent (or past the end of the array form): keep the initializer's value
  kOmitWhenAbsent = 1u << 1,  // an empty optional is not written at all
};

template <typename Owner, typename Member>
struct Field {
  std::string_view name;
  Member Owner::*member;
  unsigned flags = 0;
};

template <typename Owner, typename Member>
constexpr Field<Owner, Member> field(std::string_view name, Member Owner::*member, unsigned flags = 0) {
  return {name, member, flags};
}

template <typename Owner, typename... Members>
struct RecordDescription {
  using owner_type = Owner;
  static constexpr std::size_t size = sizeof...(Members);
  std::string_view name;  // "Cadence": texts say "struct Cadence"
  std::tuple<Field<Owner, Members>...> fields;
};

template <typename Owner, typename... Members>
constexpr RecordDescription<Owner, Members...> record(std::string_view name, Field<Owner, Members>... fields) {
  return {name, {fields...}};
}

template <typename... Alternatives>
struct TaggedUnionDescription {
  std::string_view tag_key;  // "type"
  std::string_view name;     // "IpcMessage": texts say "internally tagged enum IpcMessage"
  std::array<std::string_view, sizeof...(Alternatives)> tags;
};

template <typename... Alternatives>
constexpr TaggedUnionDescription<Alternatives...> tagged_union(
    std::string_view tag_key, std::string_view name, std::array<std::string_view, sizeof...(Alternatives)> tags) {
  return {tag_key, name, tags};
}

// Specialise for a type whose namespace cannot take ADL functions:
//   static bool read(Reader&, T&);  static void write(Writer&, const T&);
template <typename T>
struct Codec;

// --- reading and writing whole texts ---------------------------------------

// Reads one value of type T from `text`; only white space may follow it.
template <typename T>
std::expected<T, ReadError> from_json(std::string_view text);
template <typename T>
std::expected<T, ReadError> from_json(std::span<const std::uint8_t> bytes);

// The compact JSON text of `value`.
template <typename T>
std::string to_json(const T& value);

// Reads one value of type T at the reader's position.
template <typename T>
bool read_value(Reader& r, T& out);

// Writes one value of type T.
template <typename T>
void write_value(Writer& w, const T& value);

// Writes the fields of a record without the braces around them (for objects
// that put other members first).
template <typename T>
void write_record_fields(Writer& w, const T& value);

// ============================================================================
// Implementation.

namespace detail {

template <typename T>
concept HasRecord = requires { json_record(Tag<T>{}); };
template <typename T>
concept HasTaggedUnion = requires { json_tagged_union(Tag<T>{}); };
template <typename T>
concept HasCustomRead = requires(Reader& r, T& v) {
  { json_read(r, v) } -> std::same_as<bool>;
};
template <typename T>
concept HasCustomWrite = requires(Writer& w, const T& v) { json_write(w, v); };
template <typename T>
concept HasCodec = requires { sizeof(Codec<T>); };

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

std::string struct_expectation(std::string_view name);
std::string struct_length_expectation(std::string_view name, std::size_t size);
std::string enum_expectation(std::string_view name);

template <typename Desc>
std::size_t find_field(const Desc& d, std::string_view key) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = Desc::size;
    (void)((std::get<I>(d.fields).name == key ? (found = I, true) : false) || ...);
    return found;
  }(std::make_index_sequence<Desc::size>{});
}

// Calls f(field) for the field at runtime position `index`.
template <typename Desc, typename F>
bool with_field(const Desc& d, std::size_t index, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((I == index ? (result = f(std::get<I>(d.fields)), true) : false) || ...);
    return result;
  }(std::make_index_sequence<Desc::size>{});
}

// Gives an absent field its default; false when the field is required.
template <typename Owner, typename Member>
bool apply_default(Owner& out, const Field<Owner, Member>& f) {
  if constexpr (IsOptional<Member>::value) {
    (out.*f.member).reset();
    return true;
  } else {
    if ((f.flags & kDefault) == 0) return false;
    out.*f.member = Owner{}.*f.member;
    return true;
  }
}

// After an object: gives the absent fields their defaults, or fails with
// "missing field" for the first required one in declaration order.
template <typename T, typename Desc>
bool complete_fields(Reader& r, T& out, const Desc& d, const std::array<bool, Desc::size>& seen) {
  for (std::size_t i = 0; i < Desc::size; ++i) {
    if (seen[i]) continue;
    const bool defaulted = with_field(d, i, [&](const auto& f) {
      if (apply_default(out, f)) return true;
      return r.missing_field(f.name);
    });
    if (!defaulted) return false;
  }
  return true;
}

template <typename T, typename Desc>
bool read_record_object(Reader& r, T& out, const Desc& d) {
  if (!r.begin_object()) return false;
  std::array<bool, Desc::size> seen{};
  std::string key;
  while (r.next_key(key)) {
    const std::size_t index = find_field(d, key);
    if (index == Desc::size) {
      if (!r.skip_value()) return false;
      continue;
    }
    if (seen[index]) return r.duplicate_field(key);
    seen[index] = true;
    if (!with_field(d, index, [&](const auto& f) { return read_value(r, out.*f.member); })) return false;
  }
  if (!r.ok()) return false;
  return complete_fields(r, out, d, seen);
}

template <typename T, typename Desc>
bool read_record_array(Reader& r, T& out, const Desc& d) {
  if (!r.begin_array()) return false;
  bool ended = false;
  std::size_t values_read = 0;
  for (std::size_t i = 0; i < Desc::size; ++i) {
    if (!ended && !r.next_element()) {
      if (!r.ok()) return false;
      ended = true;
    }
    const bool read = with_field(d, i, [&](const auto& f) {
      if (!ended) return read_value(r, out.*f.member);
      if (apply_default(out, f)) return true;
      return r.invalid_length(values_read, struct_length_expectation(d.name, Desc::size));
    });
    if (!read) return false;
    if (!ended) ++values_read;
  }
  if (ended) return true;
  if (r.next_element()) return r.fail_at_next("trailing characters");
  return r.ok();
}

template <typename T, typename Desc>
bool read_record(Reader& r, T& out, const Desc& d) {
  if (!r.ok()) return false;
  switch (r.peek()) {
    case Kind::Object: return read_record_object(r, out, d);
    case Kind::Array: return read_record_array(r, out, d);
    default: return r.invalid_type(struct_expectation(d.name));
  }
}

// One member of an object, kept to be read once the whole object was seen.
struct Entry {
  std::string key;
  Reader::Mark value;
};

template <typename T, typename Desc>
bool read_record_entries(Reader& r, T& out, const Desc& d, std::span<const Entry> entries, Reader::Mark end) {
  std::array<bool, Desc::size> seen{};
  for (const Entry& e : entries) {
    const std::size_t index = find_field(d, e.key);
    if (index == Desc::size) continue;
    r.rewind(e.value);
    if (seen[index]) return r.duplicate_field(e.key);
    seen[index] = true;
    if (!with_field(d, index, [&](const auto& f) { return read_value(r, out.*f.member); })) return false;
  }
  r.rewind(end);
  return complete_fields(r, out, d, seen);
}

template <typename Variant, std::size_t I = 0>
bool read_alternative(Reader& r, Variant& out, std::size_t index, std::span<const Entry> entries, Reader::Mark end) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index != I) return read_alternative<Variant, I + 1>(r, out, index, entries, end);
    using Alt = std::variant_alternative_t<I, Variant>;
    Alt& alt = out.template emplace<I>();
    return read_record_entries(r, alt, json_record(Tag<Alt>{}), entries, end);
  } else {
    return false;
  }
}

template <typename Variant, typename... A>
bool read_tagged(Reader& r, Variant& out, const TaggedUnionDescription<A...>& d) {
  if (!r.ok()) return false;
  if (r.peek() != Kind::Object) return r.invalid_type(enum_expectation(d.name));
  if (!r.begin_object()) return false;
  std::optional<std::size_t> variant;
  std::vector<Entry> entries;
  std::string key;
  std::string tag;
  while (r.next_key(key)) {
    if (key != d.tag_key) {
      entries.push_back({key, r.mark()});
      if (!r.skip_value()) return false;
      continue;
    }
    if (variant) return r.duplicate_field(d.tag_key);
    if (!r.read_string(tag, "variant identifier")) return false;
    for (std::size_t i = 0; i < d.tags.size(); ++i) {
      if (d.tags[i] == tag) variant = i;
    }
    if (!variant) return r.unknown_variant(tag, d.tags);
  }
  if (!r.ok()) return false;
  if (!variant) return r.missing_field(d.tag_key);
  return read_alternative(r, out, *variant, entries, r.mark());
}

template <typename T>
void write_record_members(Writer& w, const T& value) {
  constexpr auto d = json_record(Tag<T>{});
  std::apply(
      [&](const auto&... f) {
        const auto write_one = [&](const auto& one) {
          const auto& member = value.*one.member;
          if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
            if (!member && (one.flags & kOmitWhenAbsent) != 0) return;
          }
          w.key(one.name);
          write_value(w, member);
        };
        (write_one(f), ...);
      },
      d.fields);
}

template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

}  // namespace detail

// --- built-in values ----------------------------------------------------------

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool value) { w.boolean(value); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& value) { w.string(value); }
};

template <std::integral T>
  requires(!std::is_same_v<T, bool>)
struct Codec<T> {
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>())) return false;
      out = static_cast<T>(v);
    } else {
      std::int64_t v = 0;
      if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         detail::integer_name<T>())) {
        return false;
      }
      out = static_cast<T>(v);
    }
    return true;
  }
  static void write(Writer& w, T value) {
    if constexpr (std::is_unsigned_v<T>) {
      w.unsigned_integer(value);
    } else {
      w.signed_integer(value);
    }
  }
};

template <typename T>
struct Codec<std::vector<T>> {
  static bool read(Reader& r, std::vector<T>& out) {
    if (!r.ok()) return false;
    if (r.peek() != Kind::Array) return r.invalid_type("a sequence");
    if (!r.begin_array()) return false;
    out.clear();
    while (r.next_element()) {
      T item{};
      if (!read_value(r, item)) return false;
      out.push_back(std::move(item));
    }
    return r.ok();
  }
  static void write(Writer& w, const std::vector<T>& value) {
    w.begin_array();
    for (const T& item : value) write_value(w, item);
    w.end_array();
  }
};

template <typename T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (!r.ok()) return false;
    if (r.peek() == Kind::Null) {
      out.reset();
      return r.read_null("");
    }
    T value{};
    if (!read_value(r, value)) return false;
    out = std::move(value);
    return true;
  }
  static void write(Writer& w, const std::optional<T>& value) {
    if (value) {
      write_value(w, *value);
    } else {
      w.null();
    }
  }
};

template <typename A, typename B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& r, std::pair<A, B>& out) {
    static constexpr std::string_view kExpected = "a tuple of size 2";
    if (!r.ok()) return false;
    if (r.peek() != Kind::Array) return r.invalid_type(kExpected);
    if (!r.begin_array()) return false;
    if (!r.next_element()) return r.ok() && r.invalid_length(0, kExpected);
    if (!read_value(r, out.first)) return false;
    if (!r.next_element()) return r.ok() && r.invalid_length(1, kExpected);
    if (!read_value(r, out.second)) return false;
    if (r.next_element()) return r.fail_at_next("trailing characters");
    return r.ok();
  }
  static void write(Writer& w, const std::pair<A, B>& value) {
    w.begin_array();
    write_value(w, value.first);
    write_value(w, value.second);
    w.end_array();
  }
};

template <typename T>
struct Codec<std::map<std::string, T>> {
  static bool read(Reader& r, std::map<std::string, T>& out) {
    if (!r.ok()) return false;
    if (r.peek() != Kind::Object) return r.invalid_type("a map");
    if (!r.begin_object()) return false;
    out.clear();
    std::string key;
    while (r.next_key(key)) {
      T value{};
      if (!read_value(r, value)) return false;
      out.insert_or_assign(key, std::move(value));
    }
    return r.ok();
  }
  static void write(Writer& w, const std::map<std::string, T>& value) {
    w.begin_object();
    for (const auto& [key, item] : value) {
      w.key(key);
      write_value(w, item);
    }
    w.end_object();
  }
};

// --- dispatch -----------------------------------------------------------------

template <typename T>
bool read_value(Reader& r, T& out) {
  if constexpr (detail::HasCustomRead<T>) {
    return json_read(r, out);
  } else if constexpr (detail::HasRecord<T>) {
    return detail::read_record(r, out, json_record(Tag<T>{}));
  } else if constexpr (detail::HasTaggedUnion<T>) {
    return detail::read_tagged(r, out, json_tagged_union(Tag<T>{}));
  } else {
    static_assert(detail::HasCodec<T>, "no JSON reader for this type: describe it with json_record or json_read");
    return Codec<T>::read(r, out);
  }
}

template <typename T>
void write_value(Writer& w, const T& value) {
  if constexpr (detail::HasCustomWrite<T>) {
    json_write(w, value);
  } else if constexpr (detail::HasRecord<T>) {
    w.begin_object();
    detail::write_record_members(w, value);
    w.end_object();
  } else if constexpr (detail::HasTaggedUnion<T>) {
    constexpr auto d = json_tagged_union(Tag<T>{});
    w.begin_object();
    w.key(d.tag_key);
    w.string(d.tags[value.index()]);
    std::visit([&](const auto& alt) { detail::write_record_members(w, alt); }, value);
    w.end_object();
  } else {
    static_assert(detail::HasCodec<T>, "no JSON writer for this type: describe it with json_record or json_write");
    Codec<T>::write(w, value);
  }
}

template <typename T>
void write_record_fields(Writer& w, const T& value) {
  detail::write_record_members(w, value);
}

template <typename T>
std::expected<T, ReadError> from_json(std::string_view text) {
  Reader r(text);
  T value{};
  if (!read_value(r, value) || !r.finish()) return std::unexpected(r.error());
  return value;
}

template <typename T>
std::expected<T, ReadError> from_json(std::span<const std::uint8_t> bytes) {
  return from_json<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

template <typename T>
std::string to_json(const T& value) {
  Writer w;
  write_value(w, value);
  return w.take();
}

}  // namespace vellmark::endpoint::json
