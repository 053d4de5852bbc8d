#include "testing/enrolled_endpoint.h"

#include <stdexcept>
#include <string>

#include "endpoint/keys.h"

namespace vellmark::testing {

void enroll_endpoint(FakeControlPlane& control_plane, const crypto::ed25519::SigningKey& key,
                     std::string_view endpoint_id) {
  namespace keys = endpoint::keys;
  const auto write = [](std::string_view slot, std::string_view bytes) {
    if (auto written = keys::write_slot(slot, bytes); !written) {
      throw std::runtime_error("write slot " + std::string(slot) + ": " + written.error().display());
    }
  };
  write(keys::kCertPem, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  write(keys::kCertPrivate, crypto::ed25519::signing_key_to_pkcs8_pem(key));
  write(keys::kEndpointId, endpoint_id);
  control_plane.add_endpoint(std::string(endpoint_id), key.public_key());
}

}  // namespace vellmark::testing
