/*
 * Plays the control plane's side of enrollment and family-key hand-over for tests. The constructor
 * makes a self-signed Ed25519 CA and installs two handlers, each holding the shared State, on the
 * FakeControlPlane. enroll runs read_request and check_csr, spends the code, signs a certificate
 * and records the Enrollment; family_key answers from the wraps map, which wrap_family_key fills
 * through age_encrypt. State's mutex guards enrollments, wraps, closing and code_used, and its
 * condition variable wakes both test threads and long-polling family-key requests.
 */
#include "testing/fake_enrollment.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "crypto/openssl_handles.h"
#include "endpoint/uuid.h"
#include "testing/run_program.h"

namespace vellmark::testing {
namespace {

namespace fs = std::filesystem;

using crypto::openssl::Bio;
using crypto::openssl::Cert;
using crypto::openssl::Pkey;

constexpr std::string_view kAge = "/usr/bin/age";

// Does not return: setup and wrapping failures here surface as std::runtime_error with this
// prefix.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("fake enrollment: " + what); }

std::string pem_of(const X509* cert) {
  // The memory BIO's bytes are copied into a string before `out` is freed, since BIO_get_mem_data
  // only points into the BIO's own buffer.
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) fail("write certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A certificate for `subject_key` named CN=`subject`, signed by `issuer_key`
// under the name of `issuer` (itself when null), valid for a year.
Cert make_certificate(EVP_PKEY* subject_key, const std::string& subject, EVP_PKEY* issuer_key,
                      const X509* issuer, long serial) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new");
  // The version field is zero-based, so 2 makes an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // notBefore is 60 seconds before now; notAfter is 365 * 24 * 3600 = 31,536,000 seconds after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(subject.data()),
                             static_cast<int>(subject.size()), -1, 0);
  // With no issuer the certificate names itself, which is how the constructor makes the
  // self-signed CA.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subject_key);
  // Ed25519 signs without a separate digest, so the digest argument is null; a result of 0 or less
  // means signing failed.
  if (X509_sign(cert.get(), issuer_key, nullptr) <= 0) fail("sign certificate");
  return cert;
}

// What the CSR holds, once its self-signature checked out.
struct CheckedCsr {
  Pkey key;
  // The same key as raw bytes, which enroll registers with the control plane.
  crypto::ed25519::PublicKey raw_key{};
  std::string common_name;
};

// The CSR's key and subject, or why it is not acceptable.
std::expected<CheckedCsr, std::string> check_csr(const std::string& pem) {
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  crypto::openssl::CertRequest request(PEM_read_bio_X509_REQ(in.get(), nullptr, nullptr, nullptr));
  if (!request) return std::unexpected(std::string("csr_pem is not a PEM certificate request"));
  CheckedCsr out;
  out.key.reset(X509_REQ_get_pubkey(request.get()));
  // Only Ed25519 keys pass, and the key type is checked before the signature.
  if (!out.key || EVP_PKEY_get_id(out.key.get()) != EVP_PKEY_ED25519) {
    return std::unexpected(std::string("the CSR's key is not Ed25519"));
  }
  if (X509_REQ_verify(request.get(), out.key.get()) != 1) {
    return std::unexpected(std::string("the CSR's self-signature does not verify"));
  }
  // size goes in as the buffer's capacity and comes back as the count written; any other count is
  // refused.
  std::size_t size = out.raw_key.size();
  if (EVP_PKEY_get_raw_public_key(out.key.get(), out.raw_key.data(), &size) != 1 || size != out.raw_key.size()) {
    return std::unexpected(std::string("the CSR's key has no raw form"));
  }
  // A subject without a CN leaves common_name empty instead of failing.
  char name[256] = {};
  if (X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request.get()), NID_commonName, name, sizeof name) > 0) {
    out.common_name = name;
  }
  return out;
}

// The six string members of an EnrollmentRequest, with the key order.
std::expected<Enrollment, std::string> read_request(const std::string& body) {
  // With exceptions off, malformed JSON becomes a discarded value, checked next; ordered_json
  // keeps the body's key order for body_keys.
  const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected(std::string("body is not a JSON object"));
  Enrollment e;
  // Every top-level key is recorded, including ones that are not among the six read below.
  for (const auto& [key, value] : json.items()) e.body_keys.push_back(key);
  const std::pair<const char*, std::string*> members[] = {
      {"enrollment_code", &e.enrollment_code}, {"csr_pem", &e.csr_pem},
      {"platform", &e.platform},               {"agent_version", &e.agent_version},
      {"device_fingerprint", &e.device_fingerprint}, {"x25519_pub", &e.x25519_pub},
  };
  // Members are checked in table order and the first missing or non-string one is named: a body
  // lacking both platform and x25519_pub gets "platform missing".
  for (const auto& [name, out] : members) {
    const auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::unexpected(std::string(name) + " missing");
    *out = found->get<std::string>();
  }
  return e;
}

}  // namespace

struct FakeEnrollment::State {
  FakeControlPlane* control_plane = nullptr;
  Options options;
  Pkey ca_key;
  Cert ca_cert;
  std::string ca_pem;
  // Guards enrollments, wraps, closing and code_used.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Enrollment> enrollments;
  std::map<std::string, std::string> wraps;  // endpoint id -> age file
  // Set by the destructor so a waiting family_key stops waiting.
  bool closing = false;
  bool code_used = false;

  // Whether `code` may enrol now; a one-time code is used up by it.
  bool take_code(const std::string& code) {
    // Without a one-time code any code is accepted and nothing is locked.
    if (!options.one_time_code) return true;
    std::lock_guard lock(mutex);
    if (code_used || code != *options.one_time_code) return false;
    code_used = true;
    return true;
  }

  Reply enroll(const RecordedRequest& request) {
    // Body and CSR are checked before the code, so a 400 never spends a one-time code.
    auto enrollment = read_request(request.body);
    if (!enrollment) return Reply::with(400, enrollment.error(), "text/plain");
    auto csr = check_csr(enrollment->csr_pem);
    if (!csr) return Reply::with(400, csr.error(), "text/plain");
    if (!take_code(enrollment->enrollment_code)) return Reply::with(403, "unknown enrollment code", "text/plain");
    enrollment->endpoint_key = csr->raw_key;
    enrollment->csr_common_name = csr->common_name;
    // A fixed Options::endpoint_id is reused for each enrollment; otherwise each gets a new v4
    // UUID.
    enrollment->endpoint_id = options.endpoint_id.value_or(endpoint::uuid::to_string(endpoint::uuid::generate_v4()));
    enrollment->family_id = options.family_id;
    std::size_t serial = 0;
    {
      std::lock_guard lock(mutex);
      // The CA holds serial 1, so the first enrollment's certificate gets 2 and the second 3.
      serial = enrollments.size() + 2;
    }
    const Cert cert =
        make_certificate(csr->key.get(), enrollment->endpoint_id, ca_key.get(), ca_cert.get(), static_cast<long>(serial));
    enrollment->cert_pem = pem_of(cert.get());
    control_plane->add_endpoint(enrollment->endpoint_id, csr->raw_key);

    nlohmann::ordered_json reply = {{"endpoint_id", enrollment->endpoint_id},
                                    {"cert_pem", enrollment->cert_pem},
                                    {"ca_pem", ca_pem},
                                    {"family_id", enrollment->family_id}};
    {
      std::lock_guard lock(mutex);
      // Pushed only once the certificate exists, so wait_for_enrollments wakes on a complete
      // enrollment.
      enrollments.push_back(*enrollment);
    }
    changed.notify_all();
    // Runs with the mutex released, so the callback may call wrap_family_key, which takes it.
    if (options.on_enrolled) options.on_enrolled(*enrollment);
    return Reply::with(200, reply.dump(), "application/json");
  }

  Reply family_key(const RecordedRequest& request) {
    // A request without the header looks up the empty id.
    const std::string id = request.header("X-Vellmark-Endpoint-Id").value_or("");
    std::unique_lock lock(mutex);
    // With hold_unwrapped of 0 the predicate is checked once and the wait returns at once;
    // otherwise it ends early when a wrap for this id arrives or closing is set.
    changed.wait_for(lock, options.hold_unwrapped, [&] { return closing || wraps.contains(id); });
    const auto found = wraps.find(id);
    if (found == wraps.end()) return Reply::with(204);
    return Reply::with(200, found->second, "application/octet-stream");
  }
};

FakeEnrollment::FakeEnrollment(FakeControlPlane& control_plane) : FakeEnrollment(control_plane, Options{}) {}

FakeEnrollment::FakeEnrollment(FakeControlPlane& control_plane, Options options)
    : state_(std::make_shared<State>()) {
  state_->control_plane = &control_plane;
  state_->options = std::move(options);
  state_->ca_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!state_->ca_key) fail("CA key");
  state_->ca_cert = make_certificate(state_->ca_key.get(), "Vellmark test CA", state_->ca_key.get(), nullptr, 1);
  state_->ca_pem = pem_of(state_->ca_cert.get());
  control_plane.set_handler(ControlPlaneRoute::Enroll,
                            [state = state_](const RecordedRequest& r) { return state->enroll(r); });
  control_plane.set_handler(ControlPlaneRoute::FamilyKey,
                            [state = state_](const RecordedRequest& r) { return state->family_key(r); });
}

FakeEnrollment::~FakeEnrollment() {
  {
    std::lock_guard lock(state_->mutex);
    // Setting closing under the mutex, then notifying, wakes any family_key held in its
    // hold_unwrapped wait.
    state_->closing = true;
  }
  state_->changed.notify_all();
}

std::vector<Enrollment> FakeEnrollment::enrollments() const {
  std::lock_guard lock(state_->mutex);
  return state_->enrollments;
}

bool FakeEnrollment::wait_for_enrollments(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->enrollments.size() >= n; });
}

void FakeEnrollment::wrap_family_key(std::span<const std::uint8_t> plaintext, std::optional<std::string> endpoint_id) {
  std::string recipient;
  std::string id;
  {
    std::lock_guard lock(state_->mutex);
    // The last match wins, so with no endpoint_id the newest enrollment is chosen, and with an id
    // reused by a fixed Options::endpoint_id the latest one under it.
    for (const auto& e : state_->enrollments) {
      if (!endpoint_id || e.endpoint_id == *endpoint_id) {
        recipient = e.x25519_pub;
        id = e.endpoint_id;
      }
    }
  }
  if (recipient.empty()) fail("no enrollment to wrap the family key for");
  // age runs with the mutex released, so enroll and family_key are not blocked meanwhile.
  const std::vector<std::uint8_t> wrapped = age_encrypt(recipient, plaintext);
  {
    std::lock_guard lock(state_->mutex);
    // A later wrap for the same id replaces the earlier one.
    state_->wraps[id] = std::string(wrapped.begin(), wrapped.end());
  }
  state_->changed.notify_all();
}

std::string FakeEnrollment::ca_pem() const { return state_->ca_pem; }

std::vector<std::uint8_t> age_encrypt(std::string_view recipient, std::span<const std::uint8_t> plaintext) {
  // mkdtemp rewrites the trailing XXXXXX in place and creates the directory, so the string must be
  // writable.
  std::string pattern = (fs::temp_directory_path() / "vellmark-age-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path folder(pattern);
  const fs::path in = folder / "plain";
  const fs::path out = folder / "wrapped.age";
  {
    // The scope closes the file, flushing the plaintext before age reads it.
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(plaintext.data()), static_cast<std::streamsize>(plaintext.size()));
  }
  const ProgramRun run =
      run_program({std::string(kAge), "-r", std::string(recipient), "-o", out.string(), in.string()});
  // The output is read and the folder removed before the exit status is checked, so the temporary
  // files go away whether age succeeded or not.
  std::ifstream file(out, std::ios::binary);
  std::vector<std::uint8_t> wrapped{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (run.exit_status != 0) fail("age failed: " + run.err);
  return wrapped;
}

}  // namespace vellmark::testing
