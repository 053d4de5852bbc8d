/*
 * Fetches the family key once. It loads the X25519 identity and builds an API client from the
 * options, then sends the signed GET. wrapped_key reduces the reply to an error, nothing (204) or
 * the wrapped bytes. The bytes are unwrapped with the identity and written to the family_key slot.
 * The identity is loaded before any network step, so a failing identity slot sends no request.
 */
#include "core/e2ee_ops.h"

#include <asio/this_coro.hpp>

#include <span>
#include <utility>

#include "crypto/envelope.h"
#include "crypto/random.h"
#include "endpoint/http/status.h"
#include "endpoint/keys.h"

namespace vellmark::core::e2ee_ops {
namespace {

namespace http = endpoint::http;
namespace keys = endpoint::keys;

// Both ends are inclusive. Any other status that is not 204, such as 200 or 302, goes on to the
// body read.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

// The wrapped key from the reply, nothing for 204, or the step that failed.
Result<std::optional<std::string>> wrapped_key(std::expected<net::api::ApiReply, http::HttpError> sent) {
  if (!sent) return std::unexpected(Error(sent.error().message).context("GET /v1/endpoint/family-key"));
  // The 204 test comes before the body, so an empty reply is reported as NotYet and never
  // unwrapped as a key.
  if (sent->status == 204) return std::optional<std::string>();
  if (is_error_status(sent->status)) {
    return std::unexpected(
        Error(http::status_error_text(sent->status)).context("family-key GET returned error status"));
  }
  // The body is its own expected: the head can arrive with a good status while reading the body
  // fails or goes over max_reply_bytes.
  if (!sent->body) return std::unexpected(Error(sent->body.error().message).context("read family-key body"));
  return std::optional(std::move(*sent->body));
}

}  // namespace

asio::awaitable<Result<FetchOutcome>> fetch_family_key_once(std::string base_url, FetchOptions options) {
  auto identity = keys::load_or_create_x25519_identity();
  if (!identity) co_return std::unexpected(identity.error().to_error());

  net::api::ApiClientOptions client_options;
  client_options.timeout = options.request_timeout;
  client_options.max_reply_bytes = options.max_reply_bytes;
  client_options.test_ca_bundle_pem = std::move(options.test_ca_bundle_pem);
  const auto executor = co_await asio::this_coro::executor;
  auto client = net::api::build_api_client(executor, base_url, client_options);
  if (!client) co_return std::unexpected(std::move(client.error()));

  auto request = net::api::sign_request(
      net::api::api_get(client->http, client->base_url + "/v1/endpoint/family-key"), *client);
  auto sent = co_await std::move(request).send_reply();
  auto body = wrapped_key(std::move(sent));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // An empty optional here can only come from the 204 branch of wrapped_key.
  if (!*body) co_return FetchOutcome::NotYet;

  const std::string& wrapped = **body;
  // The string's bytes are viewed in place as uint8_t for the age reader.
  auto key = crypto::envelope::unwrap_family_key(
      *identity, std::span(reinterpret_cast<const std::uint8_t*>(wrapped.data()), wrapped.size()));
  if (!key) co_return std::unexpected(Error("unwrap family key: " + key.error().display()));
  auto stored = keys::write_slot(keys::kFamilyKey, *key);
  // The local copy is wiped before the write result is checked, so it is cleared on both the
  // success and failure paths.
  crypto::wipe(*key);
  if (!stored) co_return std::unexpected(stored.error().to_error().context("persist family key"));
  co_return FetchOutcome::Received;
}

}  // namespace vellmark::core::e2ee_ops
