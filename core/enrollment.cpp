/*
 * Carries out the enrollment exchange and builds the values it sends. enroll wraps enroll_steps so
 * that every step's error gains the outer "enrollment failed" context. enroll_steps loads the
 * X25519 identity, builds a plain HTTP client and makes a fresh Ed25519 key and CSR. It then posts
 * the EnrollmentRequest, classifies the reply with read_reply and stores the certificate and key
 * with persist_client_cert. device_name and device_fingerprint supply the request's fingerprint
 * field. The new signing key exists only in this coroutine until persist_client_cert writes it.
 */
#include "core/enrollment.h"

#include <unistd.h>

#include <asio/this_coro.hpp>

#include <array>
#include <climits>
#include <exception>
#include <span>
#include <utility>

#include "core/platform.h"
#include "core/version.h"
#include "crypto/blake3.h"
#include "crypto/csr.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "endpoint/http/client.h"
#include "endpoint/http/status.h"
#include "endpoint/keys.h"
#include "endpoint/log/log.h"
#include "endpoint/text/utf8.h"

namespace vellmark::core::enrollment {
namespace {

namespace http = endpoint::http;
namespace keys = endpoint::keys;

constexpr endpoint::log::Logger kLog{"vellmark_core::enrollment"};
constexpr std::string_view kEnrollPath = "/v1/endpoint/enroll";
constexpr std::string_view kUnknownHost = "unknown-host";

std::optional<std::string> system_host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  // Passing one byte less than the buffer keeps the value-initialised last byte at zero. The
  // string_view below therefore always finds a terminator, even for a truncated name.
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  const std::string_view name(buffer.data());  // the last byte stays NUL
  // Bad UTF-8 is replaced and surrounding white space removed, so " pc-01\n" becomes "pc-01". An
  // all-blank name comes back empty, and device_name turns that into "unknown-host".
  return std::string(endpoint::text::trim_unicode_white_space(endpoint::text::utf8_lossy(name)));
}

bool is_error_status(long status) { return status >= 400 && status <= 599; }

Error status_error(long status) {
  return Error(http::status_error_text(status)).context("control plane returned error status");
}

// The reply as an EnrollmentResponse, or the step that failed with its cause.
Result<EnrollmentResponse> read_reply(const http::SendResult& sent) {
  if (!sent) {
    const http::HttpError& e = sent.error();
    // Without a head there is no status to report, so the transport message is given under the
    // request's own context.
    if (!e.after_head()) return std::unexpected(Error(e.message).context("POST /v1/endpoint/enroll"));
    // The head arrived; the body could not be read.
    if (is_error_status(e.status)) return std::unexpected(status_error(e.status));
    return std::unexpected(Error(e.message).context("decode EnrollmentResponse"));
  }
  if (is_error_status(sent->status)) return std::unexpected(status_error(sent->status));
  return with_context(decode_enrollment_response(sent->body), "decode EnrollmentResponse");
}

// Stores the certificate, then the client key (whose PEM text is wiped).
Result<void> persist_client_cert(const EnrollmentResponse& reply, const crypto::ed25519::SigningKey& key) {
  // The certificate goes first; if that write fails, the private key is never written.
  if (auto written = keys::write_slot(keys::kCertPem, reply.cert_pem); !written) {
    return std::unexpected(written.error().to_error().context("persist signed client cert"));
  }
  std::string pem = crypto::ed25519::signing_key_to_pkcs8_pem(key);
  auto written = keys::write_slot(keys::kCertPrivate, pem);
  // Wiped before the result is checked, so the PEM text is cleared whether or not the write
  // succeeded.
  crypto::wipe(pem);
  if (!written) return std::unexpected(written.error().to_error().context("persist signed client cert"));
  return {};
}

asio::awaitable<Result<EnrollmentResponse>> enroll_steps(std::string base_url, std::string code,
                                                         EnrollOptions options) {
  auto identity = keys::load_or_create_x25519_identity();
  if (!identity) co_return std::unexpected(identity.error().to_error().context("load or create X25519 keypair"));

  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.max_body_bytes = options.max_reply_bytes;
  client_options.test_ca_bundle_pem = std::move(options.test_ca_bundle_pem);
  const auto executor = co_await asio::this_coro::executor;
  std::optional<http::Client> client;
  // The Client constructor can throw, for example on a bad test CA bundle; the exception becomes
  // an ordinary error with its what() text.
  try {
    client.emplace(executor, std::move(client_options));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error(e.what()).context("build HTTP client for enrollment"));
  }

  std::string x25519_pub = identity->recipient();
  // A new key is generated on every call, so each successful enrollment replaces the cert_private
  // slot with a new key.
  const auto key = crypto::ed25519::SigningKey::generate();
  auto csr = crypto::csr::certificate_request_pem(key, kCsrCommonName);
  if (!csr) co_return std::unexpected(Error(csr.error()).context("serialize CSR"));

  const EnrollmentRequest body{
      .enrollment_code = std::move(code),
      .csr_pem = std::move(*csr),
      .platform = std::string(kPlatform),
      .agent_version = std::string(kVersion),
      .device_fingerprint = device_fingerprint(device_name()),
      .x25519_pub = std::move(x25519_pub),
  };
  http::Request request;
  request.method = "POST";
  request.url = base_url + std::string(kEnrollPath);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = endpoint::json::to_json(body);
  const http::SendResult sent = co_await client->send(std::move(request));

  // read_reply takes the SendResult by reference; only the decoded reply is moved on.
  auto reply = read_reply(sent);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto stored = persist_client_cert(*reply, key); !stored) co_return std::unexpected(std::move(stored.error()));
  kLog.info("enrolled", {{"endpoint_id", reply->endpoint_id}, {"family_id", reply->family_id}});
  co_return std::move(*reply);
}

}  // namespace

Result<EnrollmentResponse> decode_enrollment_response(std::string_view body) {
  auto decoded = endpoint::json::from_json<EnrollmentResponse>(body);
  if (!decoded) return std::unexpected(Error(decoded.error().message()));
  return std::move(*decoded);
}

std::string device_name() {
  std::optional<std::string> name = endpoint::text::utf8_env("HOSTNAME");
  if (!name) name = endpoint::text::utf8_env("COMPUTERNAME");
  if (!name) name = system_host_name();
  // An empty HOSTNAME stops the search: COMPUTERNAME and gethostname are never tried, and the
  // result is "unknown-host".
  if (!name || name->empty()) return std::string(kUnknownHost);
  return std::move(*name);
}

std::string device_fingerprint(std::string_view name) {
  const crypto::blake3::Hash hash = crypto::blake3::hash(name);
  // Sixteen bytes give 32 hex characters; the rest of the hash is dropped.
  return crypto::to_hex(std::span(hash).first<16>());
}

asio::awaitable<Result<EnrollmentResponse>> enroll(std::string base_url, std::string code, EnrollOptions options) {
  auto result = co_await enroll_steps(std::move(base_url), std::move(code), std::move(options));
  if (!result) co_return std::unexpected(std::move(result.error()).context("enrollment failed"));
  co_return result;
}

}  // namespace vellmark::core::enrollment
