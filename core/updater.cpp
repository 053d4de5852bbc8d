/*
 * Checks for a newer release in the background. spawn_updater reads the endpoint id and the
 * manifest URL from the environment and starts updater_run, which calls check_for_update on every
 * timer period or wake signal. A check fetches the manifest bytes over HTTP (fetch_manifest), then
 * verifies the Ed25519 signature over everything before the last line feed and only then decodes
 * the JSON (read_signed_manifest). Finally decide compares the version and the endpoint's rollout
 * bucket. Every failure on that path becomes a FetchFailed outcome rather than an error, so the
 * task loop only logs outcomes and keeps running. The json_record overloads tell the JSON reader
 * each manifest record's fields.
 */
#include "core/updater.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <exception>
#include <utility>

#include "core/net/api_client.h"
#include "core/platform.h"
#include "core/version.h"
#include "crypto/base64.h"
#include "crypto/blake3.h"
#include "crypto/ed25519.h"
#include "endpoint/endpoint_error.h"
#include "endpoint/http/client.h"
#include "endpoint/http/status.h"
#include "endpoint/json/record.h"
#include "endpoint/log/log.h"
#include "endpoint/runtime/select.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/text/utf8.h"

#ifndef VL_UPDATE_CDN_DEFAULT
#error "VL_UPDATE_CDN_DEFAULT must be defined by the build"
#endif
#ifndef VL_UPDATE_PUBKEY_DEFAULT
#error "VL_UPDATE_PUBKEY_DEFAULT must be defined by the build"
#endif

namespace vellmark::core::updater {

namespace json = endpoint::json;
namespace rt = endpoint::runtime;

// The records' JSON fields, found by argument-dependent lookup.
constexpr auto json_record(json::Tag<Asset>) {
  // None of these three fields is marked json::kDefault, unlike delta_from and critical.
  return json::record("Asset", json::field("url", &Asset::url), json::field("size", &Asset::size),
                      json::field("sha256", &Asset::sha256));
}

constexpr auto json_record(json::Tag<ManifestAssets>) {
  // Because delta_from is marked json::kDefault, a manifest without that key still reads, with an
  // empty map.
  return json::record("ManifestAssets", json::field("full", &ManifestAssets::full),
                      json::field("delta_from", &ManifestAssets::delta_from, json::kDefault));
}

constexpr auto json_record(json::Tag<Rollout>) {
  // The percentage is kept as read; inside_rollout treats any value from 100 up as a full rollout.
  return json::record("Rollout", json::field("percentage", &Rollout::percentage),
                      json::field("seed", &Rollout::seed));
}

constexpr auto json_record(json::Tag<Manifest>) {
  // This field list must stay in step with the Manifest struct, because read_signed_manifest
  // returns exactly what this record decodes. Only critical falls back to a default when absent,
  // and release_notes_url lands in a std::optional.
  return json::record("Manifest", json::field("version", &Manifest::version),
                      json::field("channel", &Manifest::channel), json::field("platform", &Manifest::platform),
                      json::field("released_at", &Manifest::released_at),
                      json::field("critical", &Manifest::critical, json::kDefault),
                      json::field("min_version_required", &Manifest::min_version_required),
                      json::field("assets", &Manifest::assets), json::field("rollout", &Manifest::rollout),
                      json::field("release_notes_url", &Manifest::release_notes_url));
}

namespace {

// kServiceLog is used only for spawn_updater's VL_ENDPOINT_ID warning, under the service's own
// target.
constexpr endpoint::log::Logger kLog{"vellmark_core::updater"};
constexpr endpoint::log::Logger kServiceLog{"vellmark_core"};

// Reinterprets the bytes in place without copying, so the view lives only as long as the span's
// storage; rollout_bucket copies it into a string at once.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// --- settings -------------------------------------------------------------------

std::string_view default_update_server() { return VL_UPDATE_CDN_DEFAULT; }

std::vector<std::uint8_t> built_in_update_pubkey() {
  // The build checks the text's form; a key that still does not decode is
  // left empty, which fails every check.
  auto key = crypto::base64::decode(VL_UPDATE_PUBKEY_DEFAULT);
  // An empty key later fails load_pubkey with "expected 32 bytes, got 0".
  return key ? std::move(*key) : std::vector<std::uint8_t>();
}

std::string manifest_url_from_env() {
  // A set but empty VL_UPDATE_CDN is used as is. Trailing slashes are stripped next, so a base of
  // "u//" with no channel set gives "u/manifest/stable/<platform>.json".
  std::string base = endpoint::text::utf8_env("VL_UPDATE_CDN").value_or(std::string(default_update_server()));
  while (base.ends_with('/')) base.pop_back();
  const std::string channel = endpoint::text::utf8_env("VL_UPDATE_CHANNEL").value_or("stable");
  return fmt::format("{}/manifest/{}/{}.json", base, channel, kPlatform);
}

// --- the manifest ----------------------------------------------------------------

namespace {

// The signature of the message, from the text after its last line feed.
Result<std::vector<std::uint8_t>> read_signature(std::string_view line) {
  // Trimming lets a carriage return or spaces around the signature text pass.
  auto signature = crypto::base64::decode(endpoint::text::trim_unicode_white_space(line));
  if (!signature) {
    return std::unexpected(Error(signature.error().message()).context("decode manifest signature base64"));
  }
  // Base64 that decodes cleanly can still be the wrong length for an Ed25519 signature, so the
  // length is checked separately.
  if (signature->size() != crypto::ed25519::kSignatureSize) {
    return std::unexpected(Error(fmt::format("signature must be 64 bytes, got {}", signature->size())));
  }
  return std::move(*signature);
}

Result<crypto::ed25519::PublicKey> load_pubkey(std::span<const std::uint8_t> pubkey) {
  constexpr std::string_view kInvalid = "invalid update pubkey: ";
  // The copy below writes into a fixed-size key array, so the length must match before copying.
  if (pubkey.size() != crypto::ed25519::kPublicKeySize) {
    return std::unexpected(
        Error(fmt::format("{}expected {} bytes, got {}", kInvalid, crypto::ed25519::kPublicKeySize, pubkey.size())));
  }
  crypto::ed25519::PublicKey key{};
  std::copy(pubkey.begin(), pubkey.end(), key.begin());
  // Rejects 32 bytes that are not a curve point, before verify ever sees them.
  if (!crypto::ed25519::is_valid_point(key)) {
    return std::unexpected(Error(fmt::format("{}not a valid Ed25519 point", kInvalid)));
  }
  return key;
}

}  // namespace

Result<Manifest> read_signed_manifest(std::string_view file, std::span<const std::uint8_t> pubkey) {
  if (auto utf8 = endpoint::text::check_utf8(file); !utf8) {
    return std::unexpected(Error(utf8.error().message()).context("manifest not utf-8"));
  }
  // Using the last line feed lets the JSON itself span several lines. A file that ends in a line
  // feed leaves an empty signature line and so fails at the signature step.
  const std::size_t last_line_feed = file.rfind('\n');
  if (last_line_feed == std::string_view::npos) return std::unexpected(Error("no signature line"));
  const std::string_view message = file.substr(0, last_line_feed);

  auto signature = read_signature(file.substr(last_line_feed + 1));
  if (!signature) return std::unexpected(std::move(signature.error()));
  auto key = load_pubkey(pubkey);
  if (!key) return std::unexpected(std::move(key.error()));
  // The signature is checked before decoding, so the JSON reader only ever sees signed bytes.
  if (!crypto::ed25519::verify(*key, message, *signature)) {
    return std::unexpected(Error("manifest signature invalid: signature does not verify"));
  }

  // The decoded text is the signed message itself, without the final line feed.
  auto manifest = json::from_json<Manifest>(message);
  if (!manifest) return std::unexpected(Error(manifest.error().message()).context("decode manifest JSON"));
  return std::move(*manifest);
}

// --- the rollout -----------------------------------------------------------------

std::uint8_t rollout_bucket(const endpoint::uuid::Uuid& endpoint_id, std::string_view seed) {
  // The input is the id's 16 raw bytes followed by the seed's bytes. The same id and seed always
  // give the same bucket, and a new seed reshuffles the endpoints.
  std::string input(as_text(endpoint_id.bytes));
  input += seed;
  const crypto::blake3::Hash hash = crypto::blake3::hash(input);
  std::uint64_t value = 0;
  // Reads hash bytes 7 down to 0, so byte 0 ends up least significant. For example, a hash
  // starting 05 00 00 00 00 00 00 00 gives 5, which is bucket 5.
  for (int i = 7; i >= 0; --i) value = (value << 8) | hash[static_cast<std::size_t>(i)];
  // The remainder keeps the bucket in 0 to 99, which fits in a byte.
  return static_cast<std::uint8_t>(value % 100);
}

bool inside_rollout(const endpoint::uuid::Uuid& endpoint_id, const Rollout& rollout) {
  // These two early returns skip hashing, so percentages of 100 to 255 always include the
  // endpoint.
  if (rollout.percentage >= 100) return true;
  if (rollout.percentage == 0) return false;
  // A percentage of 25 admits buckets 0 to 24, which is 25 of the 100 possible values.
  return rollout_bucket(endpoint_id, rollout.seed) < rollout.percentage;
}

// --- one check ------------------------------------------------------------------

std::string debug_form(const UpdateCheckOutcome& outcome) {
  // There is one overload per variant alternative; std::visit does not compile if any alternative
  // lacks one.
  struct Form {
    std::string operator()(const AlreadyLatest&) const { return "AlreadyLatest"; }
    std::string operator()(const SkippedByRollout&) const { return "SkippedByRollout"; }
    std::string operator()(const Eligible& e) const {
      // The doubled braces are fmt's escape for literal braces.
      return fmt::format("Eligible {{ target_version: {} }}", endpoint::debug_quoted(e.target_version));
    }
    std::string operator()(const FetchFailed& f) const {
      return fmt::format("FetchFailed({})", endpoint::debug_quoted(f.error));
    }
  };
  return std::visit(Form{}, outcome);
}

namespace {

// Only 400 to 599 count as failures; any other status goes on to reading the body.
bool is_error_status(long status) { return status >= 400 && status <= 599; }

Error error_status(const std::string& url, long status) {
  return Error(endpoint::http::status_error_text(status))
      .context(fmt::format("manifest {} returned error status", url));
}

// Steps 1 to 4: the manifest file's bytes, or the failure.
asio::awaitable<Result<std::string>> fetch_manifest(const UpdaterConfig& config) {
  // A fresh client with fresh options is built for each check, so the time-out and the body bound
  // apply per check.
  endpoint::http::ClientOptions options;
  options.timeout = config.request_timeout;
  options.max_body_bytes = kMaxManifestBytes;
  const auto executor = co_await asio::this_coro::executor;
  std::optional<endpoint::http::Client> client;
  // Construction may throw; the exception is turned into an error so that a check never throws.
  try {
    client.emplace(executor, std::move(options));
  } catch (const std::exception& e) {
    co_return std::unexpected(Error(e.what()).context("build HTTP client for the update check"));
  }

  endpoint::http::Request request;
  request.url = config.manifest_url;
  // split_at_head yields the head and a separate body result, so the status can arrive while the
  // body still fails.
  auto reply = net::api::split_at_head(co_await client->send(std::move(request)));
  if (!reply) co_return std::unexpected(Error(reply.error().message).context("GET " + config.manifest_url));
  if (is_error_status(reply->status)) co_return std::unexpected(error_status(config.manifest_url, reply->status));
  if (!reply->body) co_return std::unexpected(Error(reply->body.error().message).context("read manifest body"));
  co_return std::move(*reply->body);
}

// Steps 12 to 14.
UpdateCheckOutcome decide(const UpdaterConfig& config, const Manifest& manifest) {
  // Versions are compared for string equality only, with no ordering. Any manifest version other
  // than the current one moves on to the rollout test.
  if (manifest.version == config.current_version) {
    kLog.debug("already on latest", {{"version", manifest.version}});
    return AlreadyLatest{};
  }
  if (!inside_rollout(config.endpoint_id, manifest.rollout)) {
    kLog.debug("endpoint outside rollout window",
               {{"version", manifest.version}, {"percentage", manifest.rollout.percentage}});
    return SkippedByRollout{};
  }
  // critical is only logged; it does not change the outcome.
  kLog.info("endpoint eligible for update",
            {{"from", config.current_version}, {"to", manifest.version}, {"critical", manifest.critical}});
  return Eligible{manifest.version};
}

}  // namespace

asio::awaitable<UpdateCheckOutcome> check_for_update(const UpdaterConfig& config) {
  auto file = co_await fetch_manifest(config);
  // A fetch error is folded into the same Result as a verify error, so a single branch logs and
  // reports both.
  Result<Manifest> manifest = file ? read_signed_manifest(*file, config.pubkey)
                                   : Result<Manifest>(std::unexpected(std::move(file.error())));
  if (!manifest) {
    const Error& e = manifest.error();
    // The log receives the full report, while the outcome keeps only the one-line form.
    kLog.warn("manifest fetch/verify failed", {{"error", e.report()}, {"url", config.manifest_url}});
    FetchFailed failed{e.one_line()};
    co_return failed;
  }
  co_return decide(config, *manifest);
}

// --- the task -------------------------------------------------------------------

asio::awaitable<void> updater_run(UpdaterConfig config, SignalReceiver update_wake) {
  const auto executor = co_await asio::this_coro::executor;
  rt::Interval timer(executor, config.check_interval, rt::MissedTicks::Burst);
  co_await timer.tick();  // the first tick completes at once: no check at start
  for (;;) {
    // Index 0 is a timer tick and index 1 is a receive; the received value tests false once the
    // wake channel is closed.
    auto woken = co_await rt::select(timer.tick(), rt::recv(update_wake));
    if (woken.index() == 0) {
      kLog.debug("updater slow-tick");
    } else if (std::get<1>(woken)) {
      kLog.debug("updater woken by signal");
    } else {
      kLog.info("updater wake channel closed; exiting");
      co_return;
    }
    // The check runs inline in the loop, and because it never fails, the loop carries on after
    // every outcome.
    const UpdateCheckOutcome outcome = co_await check_for_update(config);
    // Testing the level first avoids building the debug_form string when debug logging is off.
    if (kLog.enabled(endpoint::log::Level::Debug)) {
      kLog.debug("update check finished", {{"outcome", debug_form(outcome)}});
    }
  }
}

SignalReceiver closed_signal_receiver() {
  auto [sender, receiver] = rt::channel<rt::Signal>(1);
  return std::move(receiver);  // the sender goes here, closing the channel
}

std::optional<rt::TaskHandle> spawn_updater(const asio::any_io_executor& executor, SignalReceiver update_wake,
                                            const UpdaterOptions& options) {
  // The URL is built before the id is checked, but it is only used when the id parses.
  std::string manifest_url = manifest_url_from_env();
  const std::optional<std::string> raw = endpoint::text::utf8_env("VL_ENDPOINT_ID");
  // An unset or non-UTF-8 VL_ENDPOINT_ID disables the updater without a log line.
  if (!raw) return std::nullopt;
  const auto endpoint_id = endpoint::uuid::parse(*raw);
  if (!endpoint_id) {
    kServiceLog.warn("VL_ENDPOINT_ID is not a valid UUID; auto-updater disabled", {{"raw", *raw}});
    return std::nullopt;
  }
  // current_version comes from kVersion, which decide compares with the manifest's version.
  UpdaterConfig config{
      .manifest_url = std::move(manifest_url),
      .current_version = std::string(kVersion),
      .check_interval = options.check_interval,
      .endpoint_id = *endpoint_id,
      .pubkey = options.pubkey,
      .request_timeout = options.request_timeout,
  };
  // updater_run takes the config and the receiver by value, so both move into the coroutine frame
  // and outlive this call.
  return rt::spawn(executor, updater_run(std::move(config), std::move(update_wake)));
}

}  // namespace vellmark::core::updater
