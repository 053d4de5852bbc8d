#pragma once
// What crosses the helper socket between the service and the capture helper.
//
// A frame is a 4-byte big-endian payload length followed by that many bytes
// of compact UTF-8 JSON. One connection carries one exchange: the service
// writes one frame holding an AuthenticatedRequest, the helper answers with
// at most one frame holding an IpcMessage. Only capture_request and
// capture_frame are ever sent; the other variants can be written and read.
//
// Writers emit keys in field order ("type" / "kind" first), optional texts as
// null, UUIDs as 36 lower-case characters, bytes as arrays of numbers and
// maps in ascending key order. Readers accept keys in any order (the tag
// included), skip unknown keys, refuse duplicates, and report faults with the
// fixed phrases "missing field `x`", "duplicate field `x`", "unknown variant
// `x`, expected one of ...", "invalid type: ...", "invalid value: ..." and
// "UUID parsing failed: ...".

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/redirect_error.hpp>

#include "endpoint/endpoint_error.h"
#include "endpoint/uuid.h"

namespace vellmark::endpoint::ipc {

using uuid::Uuid;

// ---- messages ----

struct CaptureRequest {
  Uuid correlation_id;
  std::uint64_t config_version = 0;
  friend bool operator==(const CaptureRequest&, const CaptureRequest&) = default;
};

struct CaptureResult {
  Uuid correlation_id;
  bool success = false;
  std::uint64_t alerts_len = 0;
  std::optional<std::string> error;
  friend bool operator==(const CaptureResult&, const CaptureResult&) = default;
};

struct CaptureFrame {
  Uuid correlation_id;
  bool success = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t captured_at_ms = 0;
  std::string png_b64;  // standard padded base64; "" when success is false
  std::optional<std::string> error;
  friend bool operator==(const CaptureFrame&, const CaptureFrame&) = default;
};

struct HelperHealth {
  std::uint32_t pid = 0;
  std::uint32_t memory_mb = 0;
  std::uint32_t uptime_s = 0;
  friend bool operator==(const HelperHealth&, const HelperHealth&) = default;
};

struct WriteHosts {
  Uuid correlation_id;
  std::string path;
  std::string content;
  friend bool operator==(const WriteHosts&, const WriteHosts&) = default;
};

struct RegistrySz {
  std::string value;
  friend bool operator==(const RegistrySz&, const RegistrySz&) = default;
};
struct RegistryDword {
  std::uint32_t value = 0;
  friend bool operator==(const RegistryDword&, const RegistryDword&) = default;
};
// Tagged by "kind": "sz" or "dword".
using RegistryValue = std::variant<RegistrySz, RegistryDword>;

struct WriteRegistry {
  Uuid correlation_id;
  std::string sub_key;
  std::map<std::string, RegistryValue> values;  // byte-wise ascending keys
  friend bool operator==(const WriteRegistry&, const WriteRegistry&) = default;
};

struct WritePlist {
  Uuid correlation_id;
  std::string path;
  std::vector<std::uint8_t> contents;
  friend bool operator==(const WritePlist&, const WritePlist&) = default;
};

struct WriteResult {
  Uuid correlation_id;
  bool success = false;
  std::optional<std::string> error;
  friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

// Tagged by "type"; the variant order is the tag order of kMessageTags.
using IpcMessage = std::variant<CaptureRequest, CaptureResult, CaptureFrame, HelperHealth,
                                WriteHosts, WriteRegistry, WritePlist, WriteResult>;

inline constexpr std::array<std::string_view, 8> kMessageTags = {
    "capture_request", "capture_result", "capture_frame", "helper_health",
    "write_hosts",     "write_registry", "write_plist",   "write_result"};

// The payload of a request frame.
struct AuthenticatedRequest {
  std::string auth_token;  // the service's pipe token, or "" when it has none
  IpcMessage message;
  friend bool operator==(const AuthenticatedRequest&, const AuthenticatedRequest&) = default;
};

// ---- JSON forms ----

// The compact JSON text of a value, keys in field order.
std::string to_json(const AuthenticatedRequest& value);
std::string to_json(const IpcMessage& value);

// Reads one JSON value (white space around it allowed, nothing else after
// it, at most 127 levels of nesting). A fault is Serde with the reader's text.
EndpointResult<AuthenticatedRequest> authenticated_request_from_json(std::string_view text);
EndpointResult<IpcMessage> ipc_message_from_json(std::string_view text);

// ---- frames ----

// Longest payloads a reader accepts; a longer announced length is refused
// before anything is allocated. Requests are a few hundred bytes; a reply
// holds the base64 PNG of the largest display supported (8K RGBA).
inline constexpr std::size_t kMaxRequestPayload = 64 * 1024;
inline constexpr std::size_t kMaxReplyPayload = 256 * 1024 * 1024;

// The 4 length bytes of a payload of `size` bytes; Ipc "payload larger than
// u32::MAX" when the size does not fit.
EndpointResult<std::array<std::uint8_t, 4>> frame_header(std::size_t size);

// The announced length of `header` when it is at most `max_payload`; else Ipc
// "frame length N exceeds limit M".
EndpointResult<std::size_t> checked_frame_length(std::span<const std::uint8_t, 4> header,
                                                 std::size_t max_payload);

// Writes one frame holding `value` to a connected byte stream: the length,
// then the payload, each repeated until all bytes are taken. Io on a failed
// write, Io WriteZero ("write zero") on a write that takes no bytes, Ipc when
// the payload is too long. The payload buffer is wiped after use.
template <typename Stream, typename Value>
asio::awaitable<EndpointResult<void>> write_frame(Stream& stream, const Value& value);

// Reads one frame and the value it holds (AuthenticatedRequest or IpcMessage).
// Io UnexpectedEof ("unexpected end of file") when the stream ends within the
// length, Io "early eof" within the payload, Io for other read failures, Ipc
// for a length above `max_payload`, Serde for a payload that is not the value.
// Imposes no time limit of its own. The payload buffer is wiped after use.
template <typename Value, typename Stream>
asio::awaitable<EndpointResult<Value>> read_frame(Stream& stream, std::size_t max_payload);

// ---- implementation of the templates ----

namespace detail {

EndpointError io_from(const std::error_code& ec);
EndpointError write_zero();
EndpointError unexpected_eof();
EndpointError early_eof();
void wipe(std::string& payload);

template <typename Stream>
asio::awaitable<EndpointResult<void>> write_all(Stream& stream, asio::const_buffer data) {
  while (data.size() > 0) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_write_some(
        data, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_from(ec));
    if (n == 0) co_return std::unexpected(write_zero());
    data += n;
  }
  co_return EndpointResult<void>{};
}

// Fills `data` completely; false in `ended` when the stream ends first.
template <typename Stream>
asio::awaitable<std::error_code> read_all(Stream& stream, asio::mutable_buffer data, bool& ended) {
  ended = false;
  while (data.size() > 0) {
    std::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        data, asio::redirect_error(asio::use_awaitable, ec));
    data += n;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      ended = data.size() > 0;
      co_return std::error_code{};
    }
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

template <typename Value>
EndpointResult<Value> from_json(std::string_view text);
template <>
inline EndpointResult<AuthenticatedRequest> from_json(std::string_view text) {
  return authenticated_request_from_json(text);
}
template <>
inline EndpointResult<IpcMessage> from_json(std::string_view text) {
  return ipc_message_from_json(text);
}

}  // namespace detail

template <typename Stream, typename Value>
asio::awaitable<EndpointResult<void>> write_frame(Stream& stream, const Value& value) {
  std::string payload = to_json(value);
  auto header = frame_header(payload.size());
  if (!header) {
    detail::wipe(payload);
    co_return std::unexpected(header.error());
  }
  auto written = co_await detail::write_all(stream, asio::buffer(*header));
  if (written) written = co_await detail::write_all(stream, asio::buffer(payload));
  detail::wipe(payload);
  co_return written;
}

template <typename Value, typename Stream>
asio::awaitable<EndpointResult<Value>> read_frame(Stream& stream, std::size_t max_payload) {
  std::array<std::uint8_t, 4> header{};
  bool ended = false;
  if (auto ec = co_await detail::read_all(stream, asio::buffer(header), ended)) {
    co_return std::unexpected(detail::io_from(ec));
  }
  if (ended) co_return std::unexpected(detail::unexpected_eof());
  auto length = checked_frame_length(header, max_payload);
  if (!length) co_return std::unexpected(length.error());

  std::string payload(*length, '\0');
  auto ec = co_await detail::read_all(stream, asio::buffer(payload), ended);
  EndpointResult<Value> result = ec      ? std::unexpected(detail::io_from(ec))
                                 : ended ? std::unexpected(detail::early_eof())
                                         : detail::from_json<Value>(payload);
  detail::wipe(payload);
  co_return result;
}

}  // namespace vellmark::endpoint::ipc
