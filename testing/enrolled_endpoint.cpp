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

std::array<std::uint8_t, 32> test_family_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(7 * i + 3);
  return key;
}

}  // namespace vellmark::testing
