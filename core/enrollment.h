#pragma once
// Enrollment: registers this PC with the control plane under a one-time
// enrollment code, and the values that go into that request.
//
//   enroll(base_url, code)  in order: the X25519 identity (created and stored
//                           on first use, reused afterwards), a fresh Ed25519
//                           client key with its certificate signing request,
//                           the unsigned POST of <base_url>/v1/endpoint/enroll
//                           (the base URL unchanged: a trailing "/" gives
//                           "//v1"), then the key slots cert_pem and
//                           cert_private, and the INFO event "enrolled".
//                           Returns the control plane's reply; every failure
//                           is "enrollment failed" with the step as its cause:
//     "load or create X25519 keypair"      the identity slot (its EndpointError)
//     "build HTTP client for enrollment"   the HTTP client
//     "serialize CSR"                      the certificate signing request
//     "POST /v1/endpoint/enroll"           no reply (transport, time-out)
//     "control plane returned error status" status 400 to 599
//     "decode EnrollmentResponse"          the body unreadable, too large or
//                                          not an EnrollmentResponse
//     "persist signed client cert"         either slot write (cert_pem first;
//                                          cert_private is not written when
//                                          it fails)
//   Slots written before a failure stay; nothing is rolled back.
//
// The exchange is bounded: kEnrollTimeout for the whole of it, and a reply
// body of at most kMaxReplyBytes.
//
// Log target "vellmark_core::enrollment".

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "endpoint/error_chain.h"
#include "endpoint/json/record.h"

namespace vellmark::core::enrollment {

// The subject common name of every certificate signing request.
inline constexpr std::string_view kCsrCommonName = "vellmark-endpoint";
inline constexpr std::chrono::milliseconds kEnrollTimeout{30000};
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// The body of the enrollment POST; written compact, keys in this order.
struct EnrollmentRequest {
  std::string enrollment_code;
  std::string csr_pem;
  std::string platform;
  std::string agent_version;
  std::string device_fingerprint;
  std::string x25519_pub;
};

// The control plane's reply: four required strings; other keys are ignored,
// a key given twice fails.
struct EnrollmentResponse {
  std::string endpoint_id;
  std::string cert_pem;
  std::string ca_pem;  // read, not used
  std::string family_id;

  friend bool operator==(const EnrollmentResponse&, const EnrollmentResponse&) = default;
};

constexpr auto json_record(endpoint::json::Tag<EnrollmentRequest>) {
  namespace json = endpoint::json;
  return json::record("EnrollmentRequest", json::field("enrollment_code", &EnrollmentRequest::enrollment_code),
                      json::field("csr_pem", &EnrollmentRequest::csr_pem),
                      json::field("platform", &EnrollmentRequest::platform),
                      json::field("agent_version", &EnrollmentRequest::agent_version),
                      json::field("device_fingerprint", &EnrollmentRequest::device_fingerprint),
                      json::field("x25519_pub", &EnrollmentRequest::x25519_pub));
}

constexpr auto json_record(endpoint::json::Tag<EnrollmentResponse>) {
  namespace json = endpoint::json;
  return json::record("EnrollmentResponse", json::field("endpoint_id", &EnrollmentResponse::endpoint_id),
                      json::field("cert_pem", &EnrollmentResponse::cert_pem),
                      json::field("ca_pem", &EnrollmentResponse::ca_pem),
                      json::field("family_id", &EnrollmentResponse::family_id));
}

// Reads a reply body; fails with the JSON reader's message.
Result<EnrollmentResponse> decode_enrollment_response(std::string_view body);

// The device name, used only for the fingerprint: HOSTNAME when it is set
// and valid UTF-8 (even when empty), else COMPUTERNAME by the same rule,
// else gethostname(2) decoded as UTF-8 (bad sequences replaced) and trimmed
// of white space; "unknown-host" when that leaves nothing.
std::string device_name();

// The first 16 bytes of the BLAKE3 hash of `name`, in lower-case hex.
std::string device_fingerprint(std::string_view name);

struct EnrollOptions {
  std::chrono::milliseconds timeout = kEnrollTimeout;
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // For tests only: trust these PEM roots in place of the built-in set.
  std::optional<std::string> test_ca_bundle_pem = std::nullopt;
};

// The enrollment exchange (see above). Runs on the calling coroutine's
// executor.
asio::awaitable<Result<EnrollmentResponse>> enroll(std::string base_url, std::string code,
                                                   EnrollOptions options = {});

}  // namespace vellmark::core::enrollment
