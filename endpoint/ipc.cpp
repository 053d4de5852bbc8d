/*
 * Gives the IPC messages their JSON shape and implements the non-template parts of framing. Each
 * json_record or json_tagged_union gives a type's wire name and its fields in emission order, and
 * the JSON module's to_json and from_json use them. The public to_json and *_from_json functions
 * forward to that module, turning a reader fault into a Serde error. frame_header and
 * checked_frame_length convert between a payload size and its 4-byte big-endian prefix. The detail
 * helpers build the error values and wipe the buffers that write_frame and read_frame use.
 */
#include "endpoint/ipc.h"

#include <fmt/format.h>

#include <limits>

#include "crypto/random.h"
#include "endpoint/json/record.h"
#include "endpoint/json/values.h"

namespace vellmark::endpoint::ipc {

// The records, fields in wire order (found by the JSON module through ADL).
constexpr auto json_record(json::Tag<CaptureRequest>) {
  // Field order here is the order writers emit keys; readers accept any order, so reordering
  // changes output bytes but not what is read.
  return json::record("CaptureRequest", json::field("correlation_id", &CaptureRequest::correlation_id),
                      json::field("config_version", &CaptureRequest::config_version));
}
constexpr auto json_record(json::Tag<CaptureResult>) {
  return json::record("CaptureResult", json::field("correlation_id", &CaptureResult::correlation_id),
                      json::field("success", &CaptureResult::success),
                      json::field("alerts_len", &CaptureResult::alerts_len),
                      json::field("error", &CaptureResult::error));
}
constexpr auto json_record(json::Tag<CaptureFrame>) {
  return json::record("CaptureFrame", json::field("correlation_id", &CaptureFrame::correlation_id),
                      json::field("success", &CaptureFrame::success), json::field("width", &CaptureFrame::width),
                      json::field("height", &CaptureFrame::height),
                      json::field("captured_at_ms", &CaptureFrame::captured_at_ms),
                      json::field("png_b64", &CaptureFrame::png_b64), json::field("error", &CaptureFrame::error));
}
constexpr auto json_record(json::Tag<HelperHealth>) {
  return json::record("HelperHealth", json::field("pid", &HelperHealth::pid),
                      json::field("memory_mb", &HelperHealth::memory_mb),
                      json::field("uptime_s", &HelperHealth::uptime_s));
}
constexpr auto json_record(json::Tag<WriteHosts>) {
  return json::record("WriteHosts", json::field("correlation_id", &WriteHosts::correlation_id),
                      json::field("path", &WriteHosts::path), json::field("content", &WriteHosts::content));
}
constexpr auto json_record(json::Tag<RegistrySz>) {
  return json::record("Sz", json::field("value", &RegistrySz::value));
}
constexpr auto json_record(json::Tag<RegistryDword>) {
  return json::record("Dword", json::field("value", &RegistryDword::value));
}
constexpr auto json_tagged_union(json::Tag<RegistryValue>) {
  // Tag names pair with the variant alternatives by position: "sz" selects RegistrySz, "dword"
  // RegistryDword.
  return json::tagged_union<RegistrySz, RegistryDword>("kind", "RegistryValue", {"sz", "dword"});
}
constexpr auto json_record(json::Tag<WriteRegistry>) {
  return json::record("WriteRegistry", json::field("correlation_id", &WriteRegistry::correlation_id),
                      json::field("sub_key", &WriteRegistry::sub_key),
                      json::field("values", &WriteRegistry::values));
}
constexpr auto json_record(json::Tag<WritePlist>) {
  return json::record("WritePlist", json::field("correlation_id", &WritePlist::correlation_id),
                      json::field("path", &WritePlist::path), json::field("contents", &WritePlist::contents));
}
constexpr auto json_record(json::Tag<WriteResult>) {
  return json::record("WriteResult", json::field("correlation_id", &WriteResult::correlation_id),
                      json::field("success", &WriteResult::success), json::field("error", &WriteResult::error));
}
constexpr auto json_tagged_union(json::Tag<IpcMessage>) {
  // kMessageTags must list tags in the same order as these alternatives, since pairing is by
  // position; its 8 entries match the 8 types here.
  return json::tagged_union<CaptureRequest, CaptureResult, CaptureFrame, HelperHealth, WriteHosts, WriteRegistry,
                            WritePlist, WriteResult>("type", "IpcMessage", kMessageTags);
}
constexpr auto json_record(json::Tag<AuthenticatedRequest>) {
  return json::record("AuthenticatedRequest", json::field("auth_token", &AuthenticatedRequest::auth_token),
                      json::field("message", &AuthenticatedRequest::message));
}

namespace {

template <typename Value>
EndpointResult<Value> decode(std::string_view text) {
  // Only the reader's message text survives into the Serde error.
  auto value = json::from_json<Value>(text);
  if (!value) return std::unexpected(EndpointError::serde(SerdeError{value.error().message()}));
  return std::move(*value);
}

}  // namespace

std::string to_json(const AuthenticatedRequest& value) { return json::to_json(value); }

std::string to_json(const IpcMessage& value) { return json::to_json(value); }

EndpointResult<AuthenticatedRequest> authenticated_request_from_json(std::string_view text) {
  return decode<AuthenticatedRequest>(text);
}

EndpointResult<IpcMessage> ipc_message_from_json(std::string_view text) { return decode<IpcMessage>(text); }

EndpointResult<std::array<std::uint8_t, 4>> frame_header(std::size_t size) {
  // Sizes above 4294967295 cannot be expressed in four bytes, so they are refused rather than
  // truncated.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(EndpointError::ipc("payload larger than u32::MAX"));
  }
  const auto n = static_cast<std::uint32_t>(size);
  // Most significant byte first: for 300 bytes the header is 0, 0, 1, 44.
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(n >> 24),
                                     static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n)};
}

EndpointResult<std::size_t> checked_frame_length(std::span<const std::uint8_t, 4> header,
                                                 std::size_t max_payload) {
  // Each byte is widened to size_t before shifting, so a top byte of 255 shifted by 24 cannot
  // overflow an int; header 0, 1, 0, 1 gives 65537.
  const std::size_t n = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                        (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  // The limit is inclusive. With kMaxRequestPayload (65536), a header of 0, 1, 0, 0 passes and 0,
  // 1, 0, 1 is refused, before read_frame allocates anything.
  if (n > max_payload) {
    return std::unexpected(
        EndpointError::ipc(fmt::format("frame length {} exceeds limit {}", n, max_payload)));
  }
  return n;
}

namespace detail {

EndpointError io_from(const std::error_code& ec) {
  // Codes from the system, generic or asio system categories are kept as a raw errno value; any
  // other category becomes a custom Other error carrying only the message text.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category() ||
      ec.category() == asio::error::get_system_category()) {
    return EndpointError::io_errno(ec.value());
  }
  return EndpointError::io(IoError::custom(IoError::Kind::Other, ec.message()));
}

EndpointError write_zero() {
  return EndpointError::io(IoError::custom(IoError::Kind::WriteZero, "write zero"));
}

// unexpected_eof and early_eof share the UnexpectedEof kind and differ only in text: read_frame
// uses the first when the stream ends inside the length prefix and the second inside the payload.
EndpointError unexpected_eof() {
  return EndpointError::io(IoError::custom(IoError::Kind::UnexpectedEof, "unexpected end of file"));
}

EndpointError early_eof() {
  return EndpointError::io(IoError::custom(IoError::Kind::UnexpectedEof, "early eof"));
}

// Clears a payload buffer through crypto::wipe once write_frame or read_frame is done with it,
// since payloads can hold the auth token.
void wipe(std::string& payload) { crypto::wipe(payload); }

}  // namespace detail

}  // namespace vellmark::endpoint::ipc
