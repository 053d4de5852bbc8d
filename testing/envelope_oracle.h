#pragma once
// A sealer and an opener of sealed envelopes written straight on OpenSSL's
// EVP interface, as the control plane's side would seal and open them: a
// check of the endpoint's envelope code that does not go through it.
//
//   version 0x02 | 12-byte nonce | ChaCha20-Poly1305 ciphertext | 16-byte tag
//   key = HKDF-SHA256(ikm = family key, salt = "vellmark-envelope-v2", info = "")

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vellmark::testing {

// An envelope of `plaintext` sealed under `family_key` with `aad` and a fresh
// random nonce, as the control plane would seal it; nothing when OpenSSL
// fails.
std::optional<std::vector<std::uint8_t>> seal_envelope_independently(std::span<const std::uint8_t> family_key,
                                                                     std::span<const std::uint8_t> plaintext,
                                                                     std::span<const std::uint8_t> aad);

// The plaintext, or nothing when the envelope does not open under
// `family_key` with `aad` (or is malformed).
std::optional<std::vector<std::uint8_t>> open_envelope_independently(std::span<const std::uint8_t> family_key,
                                                                     std::span<const std::uint8_t> envelope,
                                                                     std::span<const std::uint8_t> aad);

// The sealed body of an Alert JSON text ("content_ct" under the alert's own
// "id" as its 16 bytes), opened as above; nothing when the text is no such
// alert or the body does not open.
std::optional<std::string> open_alert_body_independently(std::span<const std::uint8_t> family_key,
                                                         std::string_view alert_json);

}  // namespace vellmark::testing
