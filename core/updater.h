#pragma once
// The update checker: a background task that looks, every six hours and
// whenever the control plane asks (the heartbeat's update wake), at the
// signed release manifest of this PC's channel and platform, and logs
// whether this endpoint should take that release. Nothing is downloaded or
// installed.
//
//   spawn_updater(ex, wake)    start the checker when VL_ENDPOINT_ID holds a
//                              UUID; nothing (and no checker) otherwise
//   updater_run(config, wake)  the task: a check per period or wake
//   check_for_update(config)   one check; never fails (FetchFailed)
//
// A manifest file is the manifest JSON, one line feed and a signature line:
// the padded base64 of the Ed25519 signature of every byte before the last
// line feed. The signature is checked before any JSON is read.
//
// Log target "vellmark_core::updater" (the VL_ENDPOINT_ID warning of
// spawn_updater: "vellmark_core").

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "endpoint/error_chain.h"
#include "endpoint/runtime/channel.h"
#include "endpoint/runtime/task.h"
#include "endpoint/uuid.h"

namespace vellmark::core::updater {

using SignalReceiver = endpoint::runtime::Receiver<endpoint::runtime::Signal>;

inline constexpr std::chrono::milliseconds kCheckInterval = std::chrono::hours(6);
// One bound on a whole check's exchange: connecting, sending, head and body.
inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
// Manifest bodies larger than this fail the check at "read manifest body".
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// --- settings -------------------------------------------------------------------

struct UpdaterConfig {
  std::string manifest_url;
  std::string current_version;
  std::chrono::milliseconds check_interval = kCheckInterval;
  endpoint::uuid::Uuid endpoint_id;
  // The update signer's Ed25519 public key. Any length other than 32 bytes
  // (the empty key of a build without one) fails every check.
  std::vector<std::uint8_t> pubkey;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
};

// The update server base URL built into this program (a release sets it at
// build time; the default names a host under .invalid).
std::string_view default_update_server();

// The update signer's public key built into this program: empty when the
// build sets none, so that every check fails closed.
std::vector<std::uint8_t> built_in_update_pubkey();

// The manifest URL from the environment: the base (VL_UPDATE_CDN when it is
// set and UTF-8, an empty value included, else default_update_server(), with
// every trailing '/' removed), "/manifest/", the channel (VL_UPDATE_CHANNEL
// when set and UTF-8, else "stable"), "/", the platform and ".json".
std::string manifest_url_from_env();

// What spawn_updater takes besides the wake: the Part's values by default.
struct UpdaterOptions {
  std::chrono::milliseconds check_interval = kCheckInterval;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::vector<std::uint8_t> pubkey = built_in_update_pubkey();
};

// --- the manifest ----------------------------------------------------------------

struct Asset {
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct ManifestAssets {
  Asset full;
  std::map<std::string, Asset> delta_from;  // absent: empty; null is refused
  friend bool operator==(const ManifestAssets&, const ManifestAssets&) = default;
};

struct Rollout {
  std::uint8_t percentage = 0;
  std::string seed;
  friend bool operator==(const Rollout&, const Rollout&) = default;
};

struct Manifest {
  std::string version;
  std::string channel;
  std::string platform;
  std::string released_at;
  bool critical = false;
  std::string min_version_required;
  ManifestAssets assets;
  Rollout rollout;
  std::optional<std::string> release_notes_url;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Checks and reads a manifest file's bytes, in this order (the first failure
// is the error):
//   "manifest not utf-8"                       (the UTF-8 fault as the cause)
//   "no signature line"                        no line feed at all
//   "decode manifest signature base64"         (the fault as the cause)
//   "signature must be 64 bytes, got N"
//   "invalid update pubkey: expected 32 bytes, got N"
//   "invalid update pubkey: not a valid Ed25519 point"
//   "manifest signature invalid: signature does not verify"
//   "decode manifest JSON"                     (the reader's error as the cause)
// The signature line is everything after the last line feed, Unicode white
// space trimmed; the signed message and the JSON are exactly the bytes before
// that line feed (a carriage return ending them included).
Result<Manifest> read_signed_manifest(std::string_view file, std::span<const std::uint8_t> pubkey);

// --- the rollout -----------------------------------------------------------------

// The endpoint's bucket for `seed`, 0 to 99: the first 8 bytes of the BLAKE3
// hash of the id's 16 bytes followed by the seed, little-endian, modulo 100.
std::uint8_t rollout_bucket(const endpoint::uuid::Uuid& endpoint_id, std::string_view seed);

// True when the rollout includes the endpoint: always from 100 per cent on,
// never at 0, else when its bucket is below the percentage.
bool inside_rollout(const endpoint::uuid::Uuid& endpoint_id, const Rollout& rollout);

// --- one check ------------------------------------------------------------------

struct AlreadyLatest {
  friend bool operator==(const AlreadyLatest&, const AlreadyLatest&) = default;
};
struct SkippedByRollout {
  friend bool operator==(const SkippedByRollout&, const SkippedByRollout&) = default;
};
struct Eligible {
  std::string target_version;
  friend bool operator==(const Eligible&, const Eligible&) = default;
};
struct FetchFailed {
  std::string error;  // the error and its causes on one line, joined by ": "
  friend bool operator==(const FetchFailed&, const FetchFailed&) = default;
};
using UpdateCheckOutcome = std::variant<AlreadyLatest, SkippedByRollout, Eligible, FetchFailed>;

// The debug form the log shows: AlreadyLatest, SkippedByRollout,
// Eligible { target_version: "1.2.3" }, FetchFailed("...").
std::string debug_form(const UpdateCheckOutcome& outcome);

// One check: GET the manifest with a fresh HTTP client (time-out
// `request_timeout`, body at most kMaxManifestBytes), check and read it, and
// decide. Every failure is logged (WARN "manifest fetch/verify failed") and
// becomes FetchFailed; its outermost texts, before those of
// read_signed_manifest:
//   "build HTTP client for the update check"   (the cause attached)
//   "GET <url>"                                the exchange failed
//   "manifest <url> returned error status"     a status from 400 to 599
//   "read manifest body"                       the body broke off, timed out
//                                              or exceeds the bound
asio::awaitable<UpdateCheckOutcome> check_for_update(const UpdaterConfig& config);

// --- the task -------------------------------------------------------------------

// The task body: no check at start; then one check after each period of
// `check_interval` and one for each wake signal (a wake does not move the
// period's schedule). Returns when the wake channel is closed.
asio::awaitable<void> updater_run(UpdaterConfig config, SignalReceiver update_wake);

// A signal receiver that is already closed (its only sender is gone).
SignalReceiver closed_signal_receiver();

// Starts updater_run on `executor` with the manifest URL from the
// environment, this program's version and the endpoint id of VL_ENDPOINT_ID,
// and returns its handle. Nothing, and no checker, when VL_ENDPOINT_ID is
// unset or not UTF-8 (silently) or not a UUID (WARN "VL_ENDPOINT_ID is not a
// valid UUID; auto-updater disabled" with `raw`). The endpoint_id key slot
// plays no part.
std::optional<endpoint::runtime::TaskHandle> spawn_updater(const asio::any_io_executor& executor,
                                                           SignalReceiver update_wake,
                                                           const UpdaterOptions& options = {});

}  // namespace vellmark::core::updater
