#pragma once
// One attempt of the family-key fetch: the parent wraps the family key to
// this PC's X25519 identity (an age file), the control plane holds it, and
// the endpoint fetches, unwraps and stores it.
//
//   fetch_family_key_once(base_url)
//     loads the identity and builds an ApiClient anew, sends the signed
//     GET <base_url without trailing "/">/v1/endpoint/family-key and returns
//       NotYet     on 204 (the parent has not wrapped the key yet);
//       Received   once the 32-byte key is in the family_key slot (the
//                  caller's copy is wiped);
//     or the failure of the step:
//       the identity's EndpointError itself (no context)
//       the ApiClient build failure (see core/net/api_client.h)
//       "GET /v1/endpoint/family-key"            no reply (transport, time-out)
//       "family-key GET returned error status"   status 400 to 599
//       "read family-key body"                   the body broke off or is too large
//       "unwrap family key: <CryptoError>"       not an age file for us, or not
//                                                32 bytes inside
//       "persist family key"                     the slot write
//
// The request is bounded by the ApiClient's time-out (15 s) and the reply
// body by kMaxReplyBytes.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/net/api_client.h"
#include "endpoint/error_chain.h"

namespace vellmark::core::e2ee_ops {

inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

enum class FetchOutcome { Received, NotYet };

struct FetchOptions {
  std::chrono::milliseconds request_timeout = net::api::kRequestTimeout;
  std::size_t max_reply_bytes = kMaxReplyBytes;
  // For tests only: trust these PEM roots in place of the built-in set.
  std::optional<std::string> test_ca_bundle_pem = std::nullopt;
};

// One attempt (see above), on the calling coroutine's executor.
asio::awaitable<Result<FetchOutcome>> fetch_family_key_once(std::string base_url, FetchOptions options = {});

}  // namespace vellmark::core::e2ee_ops
