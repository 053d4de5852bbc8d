#pragma once
// The key store ("keychain"): six named secrets, each one file <slot>.bin in
// the state directory.
//
// The state directory is $VL_STATE_DIR when it is set and valid UTF-8 (taken
// unchanged, even when empty), else /var/lib/vellmark/state. It is created
// 0700 when missing; slot files are 0600. A slot is written to
// <slot>.bin.tmp, flushed to disk, renamed over <slot>.bin and the directory
// is flushed, so a reader (in any process) sees the old or the new bytes,
// never a part. No lock is held: each slot has one writer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/x25519.h"
#include "endpoint/endpoint_error.h"

namespace vellmark::endpoint::keys {

inline constexpr std::string_view kX25519Secret = "x25519_secret";
inline constexpr std::string_view kFamilyKey = "family_key";
inline constexpr std::string_view kCertPem = "cert_pem";
inline constexpr std::string_view kCertPrivate = "cert_private";
inline constexpr std::string_view kByokApiKey = "byok_api_key";
inline constexpr std::string_view kEndpointId = "endpoint_id";

// The most a slot may hold. The largest slot written is the client
// certificate's PEM (a few KiB); a slot file above this is refused unread,
// as is a write of more.
inline constexpr std::size_t kMaxSlotBytes = 64 * 1024;

// Every slot, in the order delete_all removes them.
inline constexpr std::array<std::string_view, 6> kAllSlots = {
    kX25519Secret, kFamilyKey, kCertPem, kCertPrivate, kByokApiKey, kEndpointId};

// The state directory (see above); creates nothing.
std::filesystem::path state_dir();

// state_dir() / "<slot>.bin".
std::filesystem::path slot_path(std::string_view slot);

// Every failure of these two is Io whose text names the slot and the file
// it failed on: "key slot <slot> (<path>): <reason>".
//
// The slot's bytes; no value when the slot file does not exist (an empty
// file gives zero bytes); Io for any other failure. Never waits: a slot
// that is not a regular file (a FIFO, a device, a socket, a folder) fails at
// once with the reason "not a regular file", and a link at the slot's name
// is not followed. A file of more than kMaxSlotBytes is not read: the
// reason is "<size> bytes, more than the 65536 a slot may hold".
EndpointResult<std::optional<std::vector<std::uint8_t>>> read_slot(std::string_view slot);

// Replaces the slot with `bytes` (at most kMaxSlotBytes), creating the state
// directory when missing. Never waits: anything but a private regular file
// at the temporary name (a FIFO, a socket, a link, someone else's file) is
// refused at once, untouched, with the reason "not a private regular file".
// On failure the previous slot file is untouched and the temporary file
// this write made or reused is removed; a leftover one (from a crash) is
// reused by the next write.
EndpointResult<void> write_slot(std::string_view slot, std::span<const std::uint8_t> bytes);
EndpointResult<void> write_slot(std::string_view slot, std::string_view text);

// Removes every slot file and any leftover temporary file. Never fails: a
// file that cannot be removed is logged as a warning and the rest go on.
void delete_all();

// The endpoint's X25519 identity from the x25519_secret slot. When the slot
// is absent a fresh identity is drawn and stored (upper-case age text); an
// existing text is never rewritten. A slot that is not UTF-8 or not an age
// identity gives Config ("config: encoding: invalid Bech32 encoding" and
// the like); read and write failures give Io.
EndpointResult<crypto::x25519::Identity> load_or_create_x25519_identity();

// The endpoint_id slot's text exactly as stored (no trimming, no UUID
// check); no value when the slot is absent; Config when it is not UTF-8.
EndpointResult<std::optional<std::string>> load_endpoint_id();

}  // namespace vellmark::endpoint::keys
