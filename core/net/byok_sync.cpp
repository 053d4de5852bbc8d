#include "core/net/byok_sync.h"

#include <asio/this_coro.hpp>

#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crypto/envelope.h"
#include "crypto/primitives.h"
#include "crypto/random.h"
#include "endpoint/http/status.h"
#include "endpoint/keys.h"
#include "endpoint/log/log.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/text/utf8.h"

// g++ 12 reports a false -Wmismatched-new-delete on Asio's allocation of the
// coroutine frames here (its recycling allocator pairs its own new and
// delete); the warning is silenced for this file only.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vellmark::core::net::byok_sync {

namespace {

namespace rt = endpoint::runtime;
namespace envelope = crypto::envelope;
namespace keys = endpoint::keys;

constexpr endpoint::log::Logger kLog{"vellmark_core::net::byok_sync"};

// The opened key: wiped when it goes, wherever that is (a blocking job that
// is dropped unrun included).
struct WipedBytes {
  std::vector<std::uint8_t> bytes;

  explicit WipedBytes(std::vector<std::uint8_t> b) : bytes(std::move(b)) {}
  WipedBytes(WipedBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  WipedBytes(const WipedBytes&) = delete;
  WipedBytes& operator=(const WipedBytes&) = delete;
  WipedBytes& operator=(WipedBytes&&) = delete;
  ~WipedBytes() { crypto::wipe(bytes); }
};

// Writes the key slot, on the blocking pool when the runtime has one (the
// write flushes to disk), else on this thread.
asio::awaitable<endpoint::EndpointResult<void>> store_key(WipedBytes key) {
  rt::BlockingPool* pool = rt::Runtime::blocking_pool_of(co_await asio::this_coro::executor);
  if (pool == nullptr) co_return keys::write_slot(keys::kByokApiKey, key.bytes);
  auto job = [key = std::move(key)] { return keys::write_slot(keys::kByokApiKey, key.bytes); };
  co_return co_await rt::run_blocking(*pool, std::move(job));
}

}  // namespace

asio::awaitable<void> byok_sync_run(ByokSyncInputs inputs, ByokSyncOptions options) {
  rt::Interval interval(co_await asio::this_coro::executor, options.period, rt::MissedTicks::Burst);
  std::uint32_t failures = 0;
  for (;;) {
    co_await interval.tick();
    const auto stored = co_await byok_sync_tick(inputs);
    if (stored) {
      if (*stored) {
        kLog.info("BYOK ciphertext fetched and stored");
      } else {
        kLog.debug("BYOK ciphertext not yet uploaded by parent; skipping tick");
      }
      failures = 0;
      continue;
    }
    kLog.warn("BYOK sync tick failed", {{"error", stored.error().report()}});
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    if (failures <= kRetriedFailures) {
      co_await options.sleep_retry_pause(options.retry_pause);
      interval.reset_immediate();
    }
  }
}

asio::awaitable<Result<bool>> byok_sync_tick(const ByokSyncInputs& inputs) {
  const api::ApiClient& client = inputs.client;
  auto request = api::sign_request(api::api_get(client.http, client.base_url + std::string(kByokPath)), client);
  auto reply = co_await std::move(request).send_reply();
  if (!reply) co_return std::unexpected(Error(reply.error().display()).context("GET /v1/endpoint/byok"));
  if (reply->status == 204) co_return false;
  if (reply->status >= 400) {
    co_return std::unexpected(
        Error(endpoint::http::status_error_text(reply->status)).context("BYOK GET returned error status"));
  }
  if (!reply->body) co_return std::unexpected(Error(reply->body.error().display()).context("read BYOK body"));

  auto opened =
      envelope::open_envelope(inputs.family_key, crypto::as_bytes(*reply->body), crypto::as_bytes(envelope::kByokAad));
  if (!opened) co_return std::unexpected(Error("decrypt BYOK ciphertext: " + opened.error().display()));
  WipedBytes key(std::move(*opened));
  // The UTF-8 error names positions only, never the bytes.
  if (auto utf8 = endpoint::text::check_utf8(std::span<const std::uint8_t>(key.bytes)); !utf8) {
    co_return std::unexpected(Error(utf8.error().message()).context("BYOK plaintext is not valid UTF-8"));
  }
  const auto written = co_await store_key(std::move(key));
  if (!written) co_return std::unexpected(Error("persist BYOK key: " + written.error().display()));
  co_return true;
}

}  // namespace vellmark::core::net::byok_sync
