/*
 * Builds a PEM certificate request for an Ed25519 signing key. It loads the raw seed into OpenSSL,
 * fills a new request with one CN entry and the key's public half, signs the request with that
 * same key, and writes it through a memory BIO. Each OpenSSL step that fails returns through
 * failed, which names the step and adds the reason OpenSSL queued for it.
 */
#include "crypto/csr.h"

#include "crypto/openssl_handles.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace vellmark::crypto::csr {
namespace {


// "<step>: <OpenSSL's reason>", or the step alone when OpenSSL queued none.
std::unexpected<std::string> failed(std::string_view step) {
  std::string text(step);
  // ERR_get_error takes the oldest queued error, and the clear below drops the rest so a later
  // call never reports a stale reason left over from this one.
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return std::unexpected(std::move(text));
}

}  // namespace

std::expected<std::string, std::string> certificate_request_pem(const ed25519::SigningKey& key,
                                                                std::string_view common_name) {
  // The length is cast to int when it goes to OpenSSL below, so a longer name would not survive
  // the cast.
  if (common_name.size() > INT_MAX) return std::unexpected(std::string("common name too long"));
  openssl::Pkey pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed().data(), key.seed().size()));
  if (!pkey) return failed("load the Ed25519 key");

  openssl::CertRequest request(X509_REQ_new());
  if (!request) return failed("create the request");
  // Version 1, the only one PKCS#10 defines, is encoded as 0.
  if (X509_REQ_set_version(request.get(), 0) != 1) return failed("set the version");
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  // Location -1 appends the CN entry to the subject, and set 0 gives it its own RDN, so the
  // subject ends up as the single attribute CN=common_name.
  if (subject == nullptr ||
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    return failed("set the subject");
  }
  if (X509_REQ_set_pubkey(request.get(), pkey.get()) != 1) return failed("set the public key");
  // Ed25519 signs the message itself: no digest is named.
  if (X509_REQ_sign(request.get(), pkey.get(), nullptr) <= 0) return failed("sign");

  openssl::Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509_REQ(out.get(), request.get()) != 1) return failed("write the PEM text");
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text is copied into the returned string
  // while out is still alive.
  const long size = BIO_get_mem_data(out.get(), &data);
  if (size <= 0 || data == nullptr) return failed("write the PEM text");
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace vellmark::crypto::csr
