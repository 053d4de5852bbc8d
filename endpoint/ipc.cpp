#include "endpoint/ipc.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "crypto/random.h"

namespace vellmark::endpoint::ipc {
namespace {

// ---------------------------------------------------------------------------
// Writer: compact JSON straight into one growing buffer.

class Writer {
 public:
  Writer() { out_.reserve(128); }
  std::string take() { return std::move(out_); }

  void begin_object() { out_ += '{'; first_ = true; }
  void end_object() { out_ += '}'; first_ = false; }
  void key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    string(name);
    out_ += ':';
  }
  void string(std::string_view text) {
    out_ += '"';
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (byte < 0x20) {
            out_ += fmt::format("\\u{:04x}", byte);
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }
  void number(std::uint64_t n) { fmt::format_to(std::back_inserter(out_), "{}", n); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void optional(const std::optional<std::string>& text) {
    if (text) {
      string(*text);
    } else {
      out_ += "null";
    }
  }
  void uuid(const Uuid& id) { string(uuid::to_string(id)); }
  void bytes(const std::vector<std::uint8_t>& data) {
    out_ += '[';
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (i > 0) out_ += ',';
      number(data[i]);
    }
    out_ += ']';
  }

 private:
  std::string out_;
  bool first_ = true;
};

void write_fields(Writer& w, const CaptureRequest& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("config_version"), w.number(m.config_version);
}
void write_fields(Writer& w, const CaptureResult& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("success"), w.boolean(m.success);
  w.key("alerts_len"), w.number(m.alerts_len);
  w.key("error"), w.optional(m.error);
}
void write_fields(Writer& w, const CaptureFrame& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("success"), w.boolean(m.success);
  w.key("width"), w.number(m.width);
  w.key("height"), w.number(m.height);
  w.key("captured_at_ms"), w.number(m.captured_at_ms);
  w.key("png_b64"), w.string(m.png_b64);
  w.key("error"), w.optional(m.error);
}
void write_fields(Writer& w, const HelperHealth& m) {
  w.key("pid"), w.number(m.pid);
  w.key("memory_mb"), w.number(m.memory_mb);
  w.key("uptime_s"), w.number(m.uptime_s);
}
void write_fields(Writer& w, const WriteHosts& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("path"), w.string(m.path);
  w.key("content"), w.string(m.content);
}
void write_fields(Writer& w, const WriteRegistry& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("sub_key"), w.string(m.sub_key);
  w.key("values");
  w.begin_object();
  for (const auto& [name, value] : m.values) {
    w.key(name);
    w.begin_object();
    if (const auto* sz = std::get_if<RegistrySz>(&value)) {
      w.key("kind"), w.string("sz");
      w.key("value"), w.string(sz->value);
    } else {
      w.key("kind"), w.string("dword");
      w.key("value"), w.number(std::get<RegistryDword>(value).value);
    }
    w.end_object();
  }
  w.end_object();
}
void write_fields(Writer& w, const WritePlist& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("path"), w.string(m.path);
  w.key("contents"), w.bytes(m.contents);
}
void write_fields(Writer& w, const WriteResult& m) {
  w.key("correlation_id"), w.uuid(m.correlation_id);
  w.key("success"), w.boolean(m.success);
  w.key("error"), w.optional(m.error);
}

void write_message(Writer& w, const IpcMessage& message) {
  w.begin_object();
  w.key("type");
  w.string(kMessageTags[message.index()]);
  std::visit([&w](const auto& m) { write_fields(w, m); }, message);
  w.end_object();
}

// ---------------------------------------------------------------------------
// Reader, step 1: the JSON text into a small tree that keeps every key in
// order (duplicates included) and each number's kind, with nesting bounded.

constexpr std::size_t kMaxDepth = 127;

struct Node {
  enum class Type : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  std::string text;  // a string's value, or a float's text as written
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return value(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.type = Node::Type::Bool;
    n.boolean = b;
    return value(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    Node n;
    n.type = Node::Type::Negative;
    n.signed_value = v;
    return value(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n;
    n.type = Node::Type::Unsigned;
    n.unsigned_value = v;
    return value(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    Node n;
    n.type = Node::Type::Float;
    n.text = raw;
    return value(std::move(n));
  }
  bool string(json::string_t& s) {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(s);  // the lexer clears its buffer before the next token
    return value(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }  // not produced by the JSON lexer
  bool start_object(std::size_t) { return open(Node::Type::Object); }
  bool key(json::string_t& k) {
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (error_.empty()) {
      error_ = complete_ ? fmt::format("trailing characters at byte {}", position)
                         : strip_prefix(e.what());
    }
    return false;
  }

  // The tree, or the reader's text for the fault.
  std::expected<Node, std::string> result(bool parsed) {
    if (!parsed || !complete_) {
      return std::unexpected(error_.empty() ? std::string("unexpected end of input") : error_);
    }
    return std::move(root_);
  }

 private:
  static std::string strip_prefix(std::string_view what) {
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (const auto end = what.find("] "); what.starts_with("[json.exception") && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  Node* insert(Node&& n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (parent.type == Node::Type::Array) {
      parent.items.push_back(std::move(n));
      return &parent.items.back();
    }
    parent.members.emplace_back(std::move(pending_key_), std::move(n));
    return &parent.members.back().second;
  }
  bool value(Node&& n) {
    insert(std::move(n));
    if (stack_.empty()) complete_ = true;
    return true;
  }
  bool open(Node::Type type) {
    if (stack_.size() >= kMaxDepth) {
      error_ = fmt::format("recursion limit exceeded: more than {} levels of nesting", kMaxDepth);
      return false;
    }
    Node n;
    n.type = type;
    stack_.push_back(insert(std::move(n)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;  // the open containers; each is its parent's last child
  std::string pending_key_;
  std::string error_;
  bool complete_ = false;
};

std::expected<Node, std::string> parse_tree(std::string_view text) {
  TreeBuilder builder;
  const bool parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  return builder.result(parsed);
}

// ---------------------------------------------------------------------------
// Reader, step 2: the tree into records, with the fixed phrases.

using Members = std::vector<std::pair<std::string, Node>>;

template <typename T>
using Decoded = std::expected<T, std::string>;

std::string found(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return "null";
    case Node::Type::Bool: return fmt::format("boolean `{}`", n.boolean);
    case Node::Type::Unsigned: return fmt::format("integer `{}`", n.unsigned_value);
    case Node::Type::Negative: return fmt::format("integer `{}`", n.signed_value);
    case Node::Type::Float: return fmt::format("floating point `{}`", n.text);
    case Node::Type::String: return fmt::format("string \"{}\"", n.text);
    case Node::Type::Array: return "sequence";
    case Node::Type::Object: return "map";
  }
  return "value";
}

std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", found(n), expected));
}
std::unexpected<std::string> missing_field(std::string_view name) {
  return std::unexpected(fmt::format("missing field `{}`", name));
}
std::unexpected<std::string> duplicate_field(std::string_view name) {
  return std::unexpected(fmt::format("duplicate field `{}`", name));
}

template <typename Unsigned>
Decoded<Unsigned> read_unsigned_as(const Node& n, std::string_view type_name) {
  constexpr auto max = std::numeric_limits<Unsigned>::max();
  if (n.type == Node::Type::Unsigned) {
    if (n.unsigned_value <= max) return static_cast<Unsigned>(n.unsigned_value);
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", n.unsigned_value, type_name));
  }
  if (n.type == Node::Type::Negative) {
    if (n.signed_value == 0) return Unsigned{0};  // "-0"
    return std::unexpected(
        fmt::format("invalid value: integer `{}`, expected {}", n.signed_value, type_name));
  }
  return invalid_type(n, type_name);
}

Decoded<std::uint32_t> read_u32(const Node& n) {
  return read_unsigned_as<std::uint32_t>(n, "u32");
}
Decoded<std::uint64_t> read_u64(const Node& n) {
  return read_unsigned_as<std::uint64_t>(n, "u64");
}

Decoded<std::string> read_text(const Node& n) {
  if (n.type != Node::Type::String) return invalid_type(n, "a string");
  return n.text;
}

Decoded<std::optional<std::string>> read_optional_text(const Node& n) {
  if (n.type == Node::Type::Null) return std::optional<std::string>{};
  auto text = read_text(n);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Decoded<bool> read_bool(const Node& n) {
  if (n.type != Node::Type::Bool) return invalid_type(n, "a boolean");
  return n.boolean;
}

Decoded<Uuid> read_uuid(const Node& n) {
  if (n.type != Node::Type::String) return invalid_type(n, "a UUID string");
  auto id = uuid::parse(n.text);
  if (!id) return std::unexpected("UUID parsing failed: " + id.error());
  return *id;
}

Decoded<std::vector<std::uint8_t>> read_bytes(const Node& n) {
  if (n.type != Node::Type::Array) return invalid_type(n, "a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    auto byte = read_unsigned_as<std::uint8_t>(item, "u8");
    if (!byte) return std::unexpected(byte.error());
    out.push_back(*byte);
  }
  return out;
}

// One field of a record: its name, whether it may be absent (optional texts),
// and how to read its value into the record.
template <typename Record>
struct Field {
  std::string_view name;
  bool optional;
  Decoded<void> (*read)(const Node&, Record&);
};

template <auto Member, auto Reader>
constexpr auto into() {
  return [](const Node& n, auto& record) -> Decoded<void> {
    auto v = Reader(n);
    if (!v) return std::unexpected(v.error());
    record.*Member = std::move(*v);
    return {};
  };
}

// Reads the members that name fields of `Record`, in order of appearance:
// other keys are skipped, a second occurrence is a duplicate, and a required
// field never seen is missing.
template <typename Record, std::size_t N>
Decoded<Record> read_record(const Members& members, const std::array<Field<Record>, N>& fields,
                            std::string_view skip_key = {}) {
  Record record{};
  std::array<bool, N> seen{};
  for (const auto& [key, value] : members) {
    if (!skip_key.empty() && key == skip_key) continue;
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return duplicate_field(key);
      seen[i] = true;
      if (auto r = fields[i].read(value, record); !r) return std::unexpected(r.error());
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !fields[i].optional) return missing_field(fields[i].name);
  }
  return record;
}

// Finds the tag of an internally tagged object: the one `tag_key` member, a
// string naming one of `tags`. Returns the tag's index.
template <std::size_t N>
Decoded<std::size_t> read_tag(const Members& members, std::string_view tag_key,
                              const std::array<std::string_view, N>& tags) {
  std::optional<std::size_t> tag;
  for (const auto& [key, value] : members) {
    if (key != tag_key) continue;
    if (tag) return duplicate_field(tag_key);
    if (value.type != Node::Type::String) return invalid_type(value, "variant identifier");
    for (std::size_t i = 0; i < N; ++i) {
      if (tags[i] == value.text) tag = i;
    }
    if (!tag) {
      std::string expected;
      for (const auto t : tags) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", t);
      return std::unexpected(
          fmt::format("unknown variant `{}`, expected one of {}", value.text, expected));
    }
  }
  if (!tag) return missing_field(tag_key);
  return *tag;
}

// The records, each as its table of fields in wire order.
template <typename Record, std::size_t N>
using Fields = std::array<Field<Record>, N>;

const Fields<CaptureRequest, 2> kCaptureRequest = {{
    {"correlation_id", false, into<&CaptureRequest::correlation_id, read_uuid>()},
    {"config_version", false, into<&CaptureRequest::config_version, read_u64>()},
}};
const Fields<CaptureResult, 4> kCaptureResult = {{
    {"correlation_id", false, into<&CaptureResult::correlation_id, read_uuid>()},
    {"success", false, into<&CaptureResult::success, read_bool>()},
    {"alerts_len", false, into<&CaptureResult::alerts_len, read_u64>()},
    {"error", true, into<&CaptureResult::error, read_optional_text>()},
}};
const Fields<CaptureFrame, 7> kCaptureFrame = {{
    {"correlation_id", false, into<&CaptureFrame::correlation_id, read_uuid>()},
    {"success", false, into<&CaptureFrame::success, read_bool>()},
    {"width", false, into<&CaptureFrame::width, read_u32>()},
    {"height", false, into<&CaptureFrame::height, read_u32>()},
    {"captured_at_ms", false, into<&CaptureFrame::captured_at_ms, read_u64>()},
    {"png_b64", false, into<&CaptureFrame::png_b64, read_text>()},
    {"error", true, into<&CaptureFrame::error, read_optional_text>()},
}};
const Fields<HelperHealth, 3> kHelperHealth = {{
    {"pid", false, into<&HelperHealth::pid, read_u32>()},
    {"memory_mb", false, into<&HelperHealth::memory_mb, read_u32>()},
    {"uptime_s", false, into<&HelperHealth::uptime_s, read_u32>()},
}};
const Fields<WriteHosts, 3> kWriteHosts = {{
    {"correlation_id", false, into<&WriteHosts::correlation_id, read_uuid>()},
    {"path", false, into<&WriteHosts::path, read_text>()},
    {"content", false, into<&WriteHosts::content, read_text>()},
}};

constexpr std::array<std::string_view, 2> kRegistryKinds = {"sz", "dword"};

Decoded<RegistryValue> read_registry_value(const Node& n) {
  if (n.type != Node::Type::Object) return invalid_type(n, "internally tagged enum RegistryValue");
  auto kind = read_tag(n.members, "kind", kRegistryKinds);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == 0) {
    static const Fields<RegistrySz, 1> fields = {{{"value", false, into<&RegistrySz::value, read_text>()}}};
    return read_record(n.members, fields, "kind");
  }
  static const Fields<RegistryDword, 1> fields = {{{"value", false, into<&RegistryDword::value, read_u32>()}}};
  return read_record(n.members, fields, "kind");
}

Decoded<std::map<std::string, RegistryValue>> read_registry_map(const Node& n) {
  if (n.type != Node::Type::Object) return invalid_type(n, "a map");
  std::map<std::string, RegistryValue> out;
  for (const auto& [key, value] : n.members) {
    auto v = read_registry_value(value);
    if (!v) return std::unexpected(v.error());
    out.insert_or_assign(key, std::move(*v));  // a repeated key: the later entry wins
  }
  return out;
}

const Fields<WriteRegistry, 3> kWriteRegistry = {{
    {"correlation_id", false, into<&WriteRegistry::correlation_id, read_uuid>()},
    {"sub_key", false, into<&WriteRegistry::sub_key, read_text>()},
    {"values", false, into<&WriteRegistry::values, read_registry_map>()},
}};
const Fields<WritePlist, 3> kWritePlist = {{
    {"correlation_id", false, into<&WritePlist::correlation_id, read_uuid>()},
    {"path", false, into<&WritePlist::path, read_text>()},
    {"contents", false, into<&WritePlist::contents, read_bytes>()},
}};
const Fields<WriteResult, 3> kWriteResult = {{
    {"correlation_id", false, into<&WriteResult::correlation_id, read_uuid>()},
    {"success", false, into<&WriteResult::success, read_bool>()},
    {"error", true, into<&WriteResult::error, read_optional_text>()},
}};

template <typename Record, std::size_t N>
Decoded<IpcMessage> as_message(const Members& members, const Fields<Record, N>& fields) {
  auto record = read_record(members, fields, "type");
  if (!record) return std::unexpected(record.error());
  return IpcMessage(std::move(*record));
}

Decoded<IpcMessage> read_message(const Node& n) {
  if (n.type != Node::Type::Object) return invalid_type(n, "internally tagged enum IpcMessage");
  auto tag = read_tag(n.members, "type", kMessageTags);
  if (!tag) return std::unexpected(tag.error());
  switch (*tag) {
    case 0: return as_message(n.members, kCaptureRequest);
    case 1: return as_message(n.members, kCaptureResult);
    case 2: return as_message(n.members, kCaptureFrame);
    case 3: return as_message(n.members, kHelperHealth);
    case 4: return as_message(n.members, kWriteHosts);
    case 5: return as_message(n.members, kWriteRegistry);
    case 6: return as_message(n.members, kWritePlist);
    default: return as_message(n.members, kWriteResult);
  }
}

const Fields<AuthenticatedRequest, 2> kAuthenticatedRequest = {{
    {"auth_token", false, into<&AuthenticatedRequest::auth_token, read_text>()},
    {"message", false, into<&AuthenticatedRequest::message, read_message>()},
}};

Decoded<AuthenticatedRequest> read_request(const Node& n) {
  if (n.type != Node::Type::Object) return invalid_type(n, "struct AuthenticatedRequest");
  return read_record(n.members, kAuthenticatedRequest);
}

template <typename Value>
EndpointResult<Value> decode(std::string_view text, Decoded<Value> (*reader)(const Node&)) {
  auto tree = parse_tree(text);
  Decoded<Value> value = tree ? reader(*tree) : std::unexpected(std::move(tree.error()));
  if (!value) return std::unexpected(EndpointError::serde(SerdeError{std::move(value.error())}));
  return std::move(*value);
}

}  // namespace

std::string to_json(const AuthenticatedRequest& value) {
  Writer w;
  w.begin_object();
  w.key("auth_token");
  w.string(value.auth_token);
  w.key("message");
  write_message(w, value.message);
  w.end_object();
  return w.take();
}

std::string to_json(const IpcMessage& value) {
  Writer w;
  write_message(w, value);
  return w.take();
}

EndpointResult<AuthenticatedRequest> authenticated_request_from_json(std::string_view text) {
  return decode<AuthenticatedRequest>(text, read_request);
}

EndpointResult<IpcMessage> ipc_message_from_json(std::string_view text) {
  return decode<IpcMessage>(text, read_message);
}

EndpointResult<std::array<std::uint8_t, 4>> frame_header(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(EndpointError::ipc("payload larger than u32::MAX"));
  }
  const auto n = static_cast<std::uint32_t>(size);
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(n >> 24),
                                     static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n)};
}

EndpointResult<std::size_t> checked_frame_length(std::span<const std::uint8_t, 4> header,
                                                 std::size_t max_payload) {
  const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                        (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  if (n > max_payload) {
    return std::unexpected(
        EndpointError::ipc(fmt::format("frame length {} exceeds limit {}", n, max_payload)));
  }
  return n;
}

namespace detail {

EndpointError io_from(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return EndpointError::io_errno(ec.value());
  }
  return EndpointError::io(IoError::custom(IoError::Kind::Other, ec.message()));
}

EndpointError write_zero() {
  return EndpointError::io(IoError::custom(IoError::Kind::WriteZero, "write zero"));
}

EndpointError unexpected_eof() {
  return EndpointError::io(IoError::custom(IoError::Kind::UnexpectedEof, "unexpected end of file"));
}

EndpointError early_eof() {
  return EndpointError::io(IoError::custom(IoError::Kind::UnexpectedEof, "early eof"));
}

void wipe(std::string& payload) { crypto::wipe(payload); }

}  // namespace detail

}  // namespace vellmark::endpoint::ipc
