#pragma once
// A strict reader of the age file format, version 1, binary form, for one
// X25519 identity. Only what the family-key fetch needs: the whole file is
// in memory and small.
//
// Checks, in order: size cap; the version line; every stanza's syntax (the
// header up to the MAC line); the X25519 stanzas (a malformed one refuses
// the file, others are skipped); the file key unwrapped from the first
// stanza addressed to the identity; the header MAC; then every payload
// chunk, the last one flagged as final. Any failure is one fixed text
// (below) that never quotes the input.

#include "crypto/x25519.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vellmark::crypto::age {

// The largest file accepted (it comes from the network).
inline constexpr std::size_t kMaxInput = 64 * 1024;

// Decrypts `file` for `identity`. Returns the plaintext, or the failure's
// text. `max_input` exists so that tests can exercise files of many chunks.
std::expected<std::vector<std::uint8_t>, std::string> decrypt(
    const x25519::Identity& identity, std::span<const std::uint8_t> file,
    std::size_t max_input = kMaxInput);

}  // namespace vellmark::crypto::age
