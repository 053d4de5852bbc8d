#pragma once
// ApiClient: the HTTPS client of the control-plane calls made after
// enrollment, bound to the control plane's base URL and to the endpoint's
// identity (endpoint id and Ed25519 signing key).
//
// The control plane recognises the endpoint by three headers appended to
// each request, in this order:
//   X-Vellmark-Endpoint-Id    the endpoint id, unchanged
//   X-Vellmark-Timestamp      whole Unix seconds (rounded down), decimal
//   X-Vellmark-Endpoint-Auth  padded base64 of the Ed25519 signature of
//                             "<endpoint id>:<timestamp>" (88 characters)
// The method, path, query and body are not signed.
//
// Callers compose URLs as `base_url` followed by a path that begins with
// "/" ("/v1/endpoint/heartbeat"), build the request with api_get/api_post,
// add their own headers and body, sign it last and send it:
//
//   auto reply = co_await sign_request(api_get(c.http, c.base_url + "/v1/endpoint/config"), c)
//                    .send();
//
// Each caller decides itself what the response status means. A caller that
// reads the body sends with send_reply, which tells a failure on the way to
// the response head (the request's own step: "POST /v1/endpoint/heartbeat")
// from one while its body was read (the step that reads or decodes it):
//
//   auto reply = co_await sign_request(api_post(...).body(...), c).send_reply();
//   if (!reply) ...                       transport failure, nothing answered
//   if (!is_success(reply->status)) ...   endpoint::http::status_error_text(status)
//   if (!reply->body) ...                 too large, cut short, too slow
//
// POSTs re-send themselves on a redirect and never follow a 303 (see
// endpoint/http/message.h): their answer must come to the POST itself.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"
#include "endpoint/error_chain.h"
#include "endpoint/http/client.h"
#include "endpoint/http/message.h"

namespace vellmark::core::net::api {

inline constexpr std::string_view kEndpointIdHeader = "X-Vellmark-Endpoint-Id";
inline constexpr std::string_view kTimestampHeader = "X-Vellmark-Timestamp";
inline constexpr std::string_view kEndpointAuthHeader = "X-Vellmark-Endpoint-Auth";

// One bound on a whole request: connecting, sending, the head and the body.
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
// Replies of the control plane larger than this fail, unless a caller
// bounds them more tightly.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{4} << 20;

// The base URL built into this program (a release sets it at build time).
std::string_view default_control_plane_url();

// The control plane's base URL: VL_CONTROL_PLANE when it is set and valid
// UTF-8, unchanged; otherwise default_control_plane_url().
std::string control_plane_base_url();

struct ApiClientOptions {
  std::chrono::milliseconds timeout = kRequestTimeout;
  // Reply bodies larger than this fail (BodyTooLarge).
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // For tests only: trust these PEM roots in place of the built-in set.
  std::optional<std::string> test_ca_bundle_pem = std::nullopt;
};

// A reply whose head arrived: its status, and its body or the failure
// that cut the body off (too large, cut short, too slow).
struct ApiReply {
  long status = 0;
  std::expected<std::string, endpoint::http::HttpError> body;
};

struct ApiClient {
  std::string base_url;  // without any trailing "/"
  std::string endpoint_id;
  endpoint::http::Client http;  // a shared handle with its own connection pool
  crypto::ed25519::SigningKey signing_key;
};

// A request being assembled for one HTTP client. Its URL is checked only
// when it is sent.
class RequestBuilder {
 public:
  RequestBuilder(endpoint::http::Client http, std::string method, std::string url);

  // Appends a header (after those already there).
  RequestBuilder& header(std::string name, std::string value) &;
  RequestBuilder&& header(std::string name, std::string value) &&;
  // Sets the body and appends its Content-Type header.
  RequestBuilder& body(std::string content_type, std::string bytes) &;
  RequestBuilder&& body(std::string content_type, std::string bytes) &&;

  // The reply's body is not wanted: the exchange ends at the response head,
  // so no body (too large, cut short, slow) can fail it.
  RequestBuilder& without_reply_body() &;
  RequestBuilder&& without_reply_body() &&;

  const endpoint::http::Request& request() const { return request_; }

  // Sends the request. Failures are HttpError values: InvalidRequest for a
  // URL that does not parse or a header value with control characters
  // (nothing is sent), Timeout after the client's time-out, and the other
  // transport kinds. Consumes the builder.
  asio::awaitable<endpoint::http::SendResult> send() &&;

  // Sends the request and splits the outcome at the response head: a
  // failure before it (HttpError::after_head() false, a redirect not
  // followed included) is the error; one after it is the reply's body.
  // Consumes the builder.
  asio::awaitable<std::expected<ApiReply, endpoint::http::HttpError>> send_reply() &&;

 private:
  friend RequestBuilder api_post(const endpoint::http::Client& http, std::string url);

  endpoint::http::Client http_;
  endpoint::http::Request request_;
};

// Builds a client for `base_url`, reading the key slots cert_pem and
// cert_private and the endpoint id now (nothing is kept between calls).
// The endpoint id is VL_ENDPOINT_ID when it is set and valid UTF-8, used
// unchanged (no UUID check; it may be empty), else the endpoint_id slot.
// Requests run on `executor`. Fails with exactly one of these messages:
//   "load client cert: <EndpointError>"   a slot unreadable, or not UTF-8
//   "endpoint not enrolled: no cert in keychain"
//   "parse client cert Ed25519 private key: <reason>"
//   "load endpoint_id: <EndpointError>"
//   "endpoint not enrolled: no endpoint_id in state store"
//   "build HTTP client for the control plane" (with the cause)
// The private key's text is wiped once it has been parsed.
Result<ApiClient> build_api_client(asio::any_io_executor executor, std::string_view base_url,
                                   const ApiClientOptions& options = {});

// A GET or POST of `url` on `http`. The POST is re-sent as it is on a
// 301/302/307/308 of the same origin, and a 303 fails it (Redirect).
RequestBuilder api_get(const endpoint::http::Client& http, std::string url);
RequestBuilder api_post(const endpoint::http::Client& http, std::string url);

// The one reply of `sent` split at its head, as RequestBuilder::send_reply.
std::expected<ApiReply, endpoint::http::HttpError> split_at_head(endpoint::http::SendResult sent);

// Appends the three signature headers for the current time; headers already
// there stay. Call it last, just before sending.
RequestBuilder sign_request(RequestBuilder builder, const ApiClient& client);

// The three signature headers, in order, for the time `unix_seconds`.
std::array<endpoint::http::Header, 3> signature_headers(const ApiClient& client,
                                                        std::int64_t unix_seconds);

}  // namespace vellmark::core::net::api
