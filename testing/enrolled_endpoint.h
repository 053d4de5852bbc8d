#pragma once
// enroll_endpoint: what an enrollment leaves behind, for tests of the tasks
// that talk to the control plane: the key slots cert_pem (a placeholder
// certificate), cert_private (`key` as PKCS#8 PEM) and endpoint_id, in the
// key store of the test's own state folder, and a test control plane that
// accepts that endpoint's signed requests. Throws when a slot cannot be
// written.
//
// test_family_key: the family key the tests seal and open under (32 fixed
// bytes, 7i+3), for the control plane and the endpoint's side alike.

#include <array>
#include <cstdint>
#include <string_view>

#include "crypto/ed25519.h"
#include "testing/fake_control_plane.h"

namespace vellmark::testing {

void enroll_endpoint(FakeControlPlane& control_plane, const crypto::ed25519::SigningKey& key,
                     std::string_view endpoint_id);

std::array<std::uint8_t, 32> test_family_key();

}  // namespace vellmark::testing
