#pragma once
// PKCS#10 certificate signing requests for an Ed25519 key, over OpenSSL 3.
//
// The request carries the key's public key, a subject of one common-name
// attribute, no extensions and no attributes, and is signed with the key
// itself (signature algorithm Ed25519).

#include <expected>
#include <string>
#include <string_view>

#include "crypto/ed25519.h"

namespace vellmark::crypto::csr {

// The PEM text ("CERTIFICATE REQUEST") of a request for `key` whose subject
// is CN=`common_name`. Fails with the step of OpenSSL that failed ("set the
// subject: ...", "sign: ..."), with OpenSSL's own reason when it gave one.
std::expected<std::string, std::string> certificate_request_pem(const ed25519::SigningKey& key,
                                                                std::string_view common_name);

}  // namespace vellmark::crypto::csr
