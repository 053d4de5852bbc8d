/*
 * Builds and sends the endpoint's signed requests to the control plane. build_api_client loads the
 * Ed25519 signing key from the two certificate slots, then the endpoint id, then creates the HTTP
 * client, and returns the first failure it meets. Callers start a RequestBuilder with api_get or
 * api_post, add headers and body, sign it with sign_request and consume it with send or
 * send_reply. Each send moves the client and request into a coroutine frame, and split_at_head
 * separates failures before the response head from failures while reading the body.
 */
#include "core/net/api_client.h"

#include <exception>
#include <utility>
#include <vector>

#include "crypto/base64.h"
#include "crypto/random.h"
#include "endpoint/endpoint_error.h"
#include "endpoint/keys.h"
#include "endpoint/text/utf8.h"

#ifndef VL_CONTROL_PLANE_DEFAULT
#error "VL_CONTROL_PLANE_DEFAULT must be defined by the build"
#endif

namespace vellmark::core::net::api {

using endpoint::EndpointError;
using Bytes = std::vector<std::uint8_t>;

// The value comes from the build; the #error above stops compilation when it is not defined.
std::string_view default_control_plane_url() { return VL_CONTROL_PLANE_DEFAULT; }

std::string control_plane_base_url() {
  // The variable's value is taken as it stands; trailing slashes are removed only later, by
  // build_api_client.
  return endpoint::text::utf8_env("VL_CONTROL_PLANE").value_or(std::string(default_control_plane_url()));
}

// ---- RequestBuilder ----

RequestBuilder::RequestBuilder(endpoint::http::Client http, std::string method, std::string url)
    : http_(std::move(http)) {
  request_.method = std::move(method);
  request_.url = std::move(url);
}

// Lvalue overload: it returns *this so calls on a named builder can chain.
RequestBuilder& RequestBuilder::header(std::string name, std::string value) & {
  request_.headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

RequestBuilder&& RequestBuilder::header(std::string name, std::string value) && {
  // Inside this overload *this is an lvalue, so the lvalue overload does the work; the cast back
  // to an rvalue keeps a chain on a temporary able to reach the &&-only send and send_reply.
  return std::move(header(std::move(name), std::move(value)));
}

RequestBuilder& RequestBuilder::body(std::string content_type, std::string bytes) & {
  request_.body = std::move(bytes);
  // The body is replaced, while its Content-Type goes through header() and is appended after the
  // existing headers.
  return header("Content-Type", std::move(content_type));
}

RequestBuilder&& RequestBuilder::body(std::string content_type, std::string bytes) && {
  return std::move(body(std::move(content_type), std::move(bytes)));
}

RequestBuilder& RequestBuilder::without_reply_body() & {
  request_.skip_every_body = true;
  return *this;
}

RequestBuilder&& RequestBuilder::without_reply_body() && { return std::move(without_reply_body()); }

namespace {

// The coroutine owns its copy of the client and the request, so the
// builder it came from may go away before the request is sent.
asio::awaitable<endpoint::http::SendResult> send_owned(endpoint::http::Client http,
                                                      endpoint::http::Request request) {
  // Awaiting here, inside the coroutine, keeps the client and request in the frame until the send
  // completes.
  co_return co_await http.send(std::move(request));
}

}  // namespace

asio::awaitable<endpoint::http::SendResult> RequestBuilder::send() && {
  // Both members are moved out, which is why send exists only on rvalues and leaves the builder
  // unusable.
  return send_owned(std::move(http_), std::move(request_));
}

namespace {

asio::awaitable<std::expected<ApiReply, endpoint::http::HttpError>> send_reply_owned(
    endpoint::http::Client http, endpoint::http::Request request) {
  // The coroutine owns its own client and request in the same way as send_owned, and its one
  // result is split at the response head.
  co_return split_at_head(co_await http.send(std::move(request)));
}

}  // namespace

asio::awaitable<std::expected<ApiReply, endpoint::http::HttpError>> RequestBuilder::send_reply() && {
  return send_reply_owned(std::move(http_), std::move(request_));
}

// For example, a 200 whose body exceeds the limit becomes ApiReply{200, error}, while a connect
// failure stays the whole error.
std::expected<ApiReply, endpoint::http::HttpError> split_at_head(endpoint::http::SendResult sent) {
  if (sent) return ApiReply{sent->status, std::move(sent->body)};
  if (!sent.error().after_head()) return std::unexpected(std::move(sent.error()));
  // The status is copied out before the error is moved into the reply's body.
  const long status = sent.error().status;
  return ApiReply{status, std::unexpected(std::move(sent.error()))};
}

// ---- build_api_client ----
namespace {

Error load_client_cert_error(const EndpointError& e) {
  return Error("load client cert: " + e.display());
}

// The UTF-8 check of a certificate slot, as the EndpointError it fails with.
std::optional<EndpointError> not_utf8(const Bytes& bytes) {
  // A failed check becomes a config EndpointError, so it is reported with the same "load client
  // cert:" prefix as a slot that cannot be read.
  auto checked = endpoint::text::check_utf8(std::span<const std::uint8_t>(bytes));
  if (checked) return std::nullopt;
  return EndpointError::config(checked.error().message());
}

Result<crypto::ed25519::SigningKey> read_signing_key(const Bytes& pem) {
  // The view borrows the PEM bytes without copying them; it is only valid until the caller wipes
  // pem.
  const std::string_view text(reinterpret_cast<const char*>(pem.data()), pem.size());
  auto key = crypto::ed25519::signing_key_from_pkcs8_pem(text);
  if (!key) return std::unexpected(Error("parse client cert Ed25519 private key: " + key.error()));
  return std::move(*key);
}

Result<std::string> resolve_endpoint_id() {
  // The environment variable takes precedence over the stored id.
  if (auto value = endpoint::text::utf8_env("VL_ENDPOINT_ID")) return std::move(*value);
  // The load can fail, or it can succeed with no id; these two cases give different messages.
  auto stored = endpoint::keys::load_endpoint_id();
  if (!stored) return std::unexpected(Error("load endpoint_id: " + stored.error().display()));
  if (!*stored) return std::unexpected(Error("endpoint not enrolled: no endpoint_id in state store"));
  return std::move(**stored);
}

// The signing key from the two certificate slots, or the first failure.
Result<crypto::ed25519::SigningKey> load_signing_key() {
  // Both slots are read before either one's presence is judged, so an unreadable slot is reported
  // before "not enrolled".
  auto cert = endpoint::keys::read_slot(endpoint::keys::kCertPem);
  if (!cert) return std::unexpected(load_client_cert_error(cert.error()));
  auto private_key = endpoint::keys::read_slot(endpoint::keys::kCertPrivate);
  if (!private_key) return std::unexpected(load_client_cert_error(private_key.error()));
  if (!*cert || !*private_key) {
    // A private key read without its certificate is still wiped before returning.
    if (*private_key) crypto::wipe(**private_key);
    return std::unexpected(Error("endpoint not enrolled: no cert in keychain"));
  }
  Bytes& pem = **private_key;
  std::optional<EndpointError> bad_text = not_utf8(**cert);
  // The key is checked only when the certificate passed, so only the first UTF-8 failure is
  // reported.
  if (!bad_text) bad_text = not_utf8(pem);
  if (bad_text) {
    crypto::wipe(pem);
    return std::unexpected(load_client_cert_error(*bad_text));
  }
  auto key = read_signing_key(pem);
  // The PEM text is wiped whether parsing succeeded or failed.
  crypto::wipe(pem);
  return key;
}

std::string without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

Result<ApiClient> build_api_client(asio::any_io_executor executor, std::string_view base_url,
                                   const ApiClientOptions& options) {
  // The key is loaded first, so a missing certificate is reported even when the endpoint id is
  // also missing.
  auto signing_key = load_signing_key();
  if (!signing_key) return std::unexpected(std::move(signing_key.error()));
  auto endpoint_id = resolve_endpoint_id();
  if (!endpoint_id) return std::unexpected(std::move(endpoint_id.error()));

  endpoint::http::ClientOptions http_options;
  http_options.timeout = options.timeout;
  http_options.max_body_bytes = options.max_reply_bytes;
  http_options.test_ca_bundle_pem = options.test_ca_bundle_pem;
  std::optional<endpoint::http::Client> http;
  // Client construction reports failure by throwing, and the exception is turned into an Error
  // carrying the control-plane context.
  try {
    http.emplace(std::move(executor), std::move(http_options));
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()).context("build HTTP client for the control plane"));
  }

  return ApiClient{
      .base_url = without_trailing_slashes(base_url),
      .endpoint_id = std::move(*endpoint_id),
      .http = std::move(*http),
      .signing_key = std::move(*signing_key),
  };
}

// ---- requests ----

RequestBuilder api_get(const endpoint::http::Client& http, std::string url) {
  return RequestBuilder(http, "GET", std::move(url));
}

RequestBuilder api_post(const endpoint::http::Client& http, std::string url) {
  RequestBuilder builder(http, "POST", std::move(url));
  // api_post is a friend so it can set this flag on the request directly.
  builder.request_.resend_on_redirect = true;
  return builder;
}

std::array<endpoint::http::Header, 3> signature_headers(const ApiClient& client,
                                                        std::int64_t unix_seconds) {
  std::string timestamp = std::to_string(unix_seconds);
  // The same timestamp string is both signed and sent: id "abc" at 1000 seconds signs "abc:1000".
  const auto signature = client.signing_key.sign(client.endpoint_id + ":" + timestamp);
  return {{
      {std::string(kEndpointIdHeader), client.endpoint_id},
      {std::string(kTimestampHeader), std::move(timestamp)},
      {std::string(kEndpointAuthHeader), crypto::base64::encode(signature)},
  }};
}

RequestBuilder sign_request(RequestBuilder builder, const ApiClient& client) {
  // floor, so a time before 1970 rounds towards the past as well.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The headers are moved out of the temporary array, in order, after any headers the caller
  // added.
  for (auto& [name, value] : signature_headers(client, now.time_since_epoch().count())) {
    builder.header(std::move(name), std::move(value));
  }
  return builder;
}

}  // namespace vellmark::core::net::api
