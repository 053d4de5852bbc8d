#pragma once
// FakeEnrollment: the control plane's side of enrollment and of the
// family-key hand-over, installed on the enroll and family-key routes of a
// FakeControlPlane.
//
//   POST /v1/endpoint/enroll      reads the EnrollmentRequest JSON, parses
//                                 its CSR, checks the CSR's Ed25519
//                                 self-signature, issues a certificate for
//                                 the CSR's key signed by a CA of its own,
//                                 registers that key for the new endpoint id
//                                 (so the endpoint's signed requests verify)
//                                 and answers 200 with the EnrollmentResponse.
//                                 A body or CSR it cannot accept gets 400 with
//                                 the reason, a code it does not know 403.
//   GET /v1/endpoint/family-key   204 until wrap_family_key has wrapped a key
//                                 for the requesting endpoint; then 200 with
//                                 that age file. With `hold_unwrapped` it
//                                 waits up to that long for the wrap before
//                                 answering 204 (a long poll: it holds the
//                                 server's thread, so only for tests with one
//                                 client at a time).
//
// The wrap is made by the `age` command-line tool, an independent writer of
// the format. Replies queued on the FakeControlPlane come first, as for any
// route. Thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "testing/fake_control_plane.h"

namespace vellmark::testing {

// One enrollment the fake took.
struct Enrollment {
  std::vector<std::string> body_keys;  // the request's keys, in their order
  std::string enrollment_code;
  std::string csr_pem;
  std::string platform;
  std::string agent_version;
  std::string device_fingerprint;
  std::string x25519_pub;
  crypto::ed25519::PublicKey endpoint_key{};  // from the CSR
  std::string csr_common_name;
  // What it answered.
  std::string endpoint_id;
  std::string family_id;
  std::string cert_pem;
};

class FakeEnrollment {
 public:
  struct Options {
    // The endpoint id to issue; a fresh random UUID for each enrollment
    // when none.
    std::optional<std::string> endpoint_id = std::nullopt;
    std::string family_id = "family-7f3a";
    std::chrono::milliseconds hold_unwrapped{0};
    // When set, the one code taken, and only once: any other code, or this
    // one again, gets 403 "unknown enrollment code" and is no enrollment.
    std::optional<std::string> one_time_code = std::nullopt;
    // Called with each enrollment taken, before it is answered (on the
    // server's thread, with nothing locked: it may wrap_family_key).
    std::function<void(const Enrollment&)> on_enrolled = nullptr;
  };

  // Installs the two routes on `control_plane`, which must outlive this.
  explicit FakeEnrollment(FakeControlPlane& control_plane);
  FakeEnrollment(FakeControlPlane& control_plane, Options options);
  ~FakeEnrollment();
  FakeEnrollment(const FakeEnrollment&) = delete;
  FakeEnrollment& operator=(const FakeEnrollment&) = delete;

  // The enrollments taken so far, in order.
  std::vector<Enrollment> enrollments() const;
  // Waits until `n` enrollments were taken; false when `timeout` passes.
  bool wait_for_enrollments(std::size_t n, std::chrono::milliseconds timeout) const;

  // Wraps `plaintext` with `age -r` to the X25519 recipient of the newest
  // enrollment (or of `endpoint_id`), and answers that endpoint's family-key
  // requests with it from now on. Throws std::runtime_error when there is no
  // such enrollment or age fails.
  void wrap_family_key(std::span<const std::uint8_t> plaintext,
                       std::optional<std::string> endpoint_id = std::nullopt);

  // The CA certificate that signs the issued certificates (PEM).
  std::string ca_pem() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// `plaintext` encrypted by the age tool to `recipient` ("age1..."), binary
// form. Throws std::runtime_error when age fails.
std::vector<std::uint8_t> age_encrypt(std::string_view recipient, std::span<const std::uint8_t> plaintext);

}  // namespace vellmark::testing
