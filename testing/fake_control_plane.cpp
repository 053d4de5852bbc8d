/*
 * Serves the six control-plane routes by installing State::answer as the FakeHttpServer handler.
 * State is shared between that server-thread handler and the test-side methods. Its single mutex
 * guards everything but `options`. Its condition variable wakes set_handler and wait_for_accepted
 * whenever a request is logged or a handler call ends. Each request goes through route lookup, the
 * method check, the signature check for signed routes, the interceptor, then a queued reply,
 * handler, published answer or route default. answered() then logs it and tells the observer.
 */
#include "testing/fake_control_plane.h"

#include <array>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "testing/envelope_oracle.h"

namespace vellmark::testing {
namespace {

struct RouteInfo {
  ControlPlaneRoute route;
  std::string_view method;
  std::string_view path;
  bool is_signed;
};

// info() indexes this table by the enum's value. The rows must therefore stay in the order of
// ControlPlaneRoute: Enroll, FamilyKey, Config, Byok, Heartbeat, Alert.
constexpr std::array<RouteInfo, 6> kRoutes = {{
    {ControlPlaneRoute::Enroll, "POST", "/v1/endpoint/enroll", false},
    {ControlPlaneRoute::FamilyKey, "GET", "/v1/endpoint/family-key", true},
    {ControlPlaneRoute::Config, "GET", "/v1/endpoint/config", true},
    {ControlPlaneRoute::Byok, "GET", "/v1/endpoint/byok", true},
    {ControlPlaneRoute::Heartbeat, "POST", "/v1/endpoint/heartbeat", true},
    {ControlPlaneRoute::Alert, "POST", "/v1/endpoint/alert", true},
}};

const RouteInfo& info(ControlPlaneRoute route) { return kRoutes[static_cast<std::size_t>(route)]; }

// The query is cut off first, so "/v1/endpoint/config?since_version=3" finds the config row. Paths
// must match exactly; a trailing slash gives no row.
const RouteInfo* route_for_path(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// The three GET routes fall out of the switch to 204.
Reply default_reply(ControlPlaneRoute route) {
  switch (route) {
    case ControlPlaneRoute::Heartbeat:
      return Reply::with(200, R"({"current_config_version":0})", "application/json");
    case ControlPlaneRoute::Alert:
      return Reply::with(200);
    case ControlPlaneRoute::Enroll:
      return Reply::with(404);
    case ControlPlaneRoute::FamilyKey:
    case ControlPlaneRoute::Config:
    case ControlPlaneRoute::Byok:
      break;
  }
  return Reply::with(204);
}

// A whole decimal number of type T (a leading "-" only for a signed T, never
// a "+"); nothing for any other text.
template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  // std::from_chars accepts no "+" and no leading spaces. The at != end test refuses trailing text
  // such as "12a". A value out of T's range returns an error code, so it also gives nothing.
  T value = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return value;
}

// Throws instead of returning an optional, so a failure to seal shows up as an exception in the
// test.
std::vector<std::uint8_t> seal(std::span<const std::uint8_t> family_key, std::string_view plaintext,
                               std::string_view aad) {
  auto sealed = seal_envelope_independently(family_key, crypto::as_bytes(plaintext), crypto::as_bytes(aad));
  if (!sealed) throw std::runtime_error("the test control plane could not seal an envelope");
  return std::move(*sealed);
}

// The value of the query pair `name` of a request target, if there is one.
std::optional<std::string_view> query_value(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Requires '=' right after the name, so "since_version_x=1" and a bare "since_version" do not
    // match. The first matching pair wins, and its value is returned without percent-decoding.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

Reply encrypted_config_reply(std::uint64_t version, std::span<const std::uint8_t> envelope) {
  std::string body = R"({"version":)" + std::to_string(version) + R"(,"content_ct":")" +
                     crypto::base64::encode(envelope) + "\"}";
  return Reply::with(200, std::move(body), "application/json");
}

Reply sealed_config_reply(std::span<const std::uint8_t> family_key, std::uint64_t version,
                          std::string_view plaintext, std::string_view aad) {
  return encrypted_config_reply(version, seal(family_key, plaintext, aad));
}

Reply sealed_byok_reply(std::span<const std::uint8_t> family_key, std::string_view api_key, std::string_view aad) {
  const auto envelope = seal(family_key, api_key, aad);
  return Reply::with(200, std::string(envelope.begin(), envelope.end()), "application/octet-stream");
}

std::string_view route_path(ControlPlaneRoute route) { return info(route).path; }

// For version 3 and {"a","b"} the body is
// {"current_config_version":3,"actions":[{"type":"a"},{"type":"b"}]}. With no types and
// with_actions_key true, it carries "actions":[].
Reply heartbeat_reply(std::uint64_t version, const std::vector<std::string>& action_types, bool with_actions_key) {
  std::string body = R"({"current_config_version":)" + std::to_string(version);
  if (with_actions_key || !action_types.empty()) {
    body += R"(,"actions":[)";
    for (std::size_t i = 0; i < action_types.size(); ++i) {
      body += (i == 0 ? "" : ",") + std::string(R"({"type":")") + action_types[i] + "\"}";
    }
    body += "]";
  }
  body += "}";
  return Reply::with(200, std::move(body), "application/json");
}

// Owned through a shared_ptr that the server's handler lambda also holds.
struct FakeControlPlane::State {
  Options options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, crypto::ed25519::PublicKey> endpoints;
  std::map<ControlPlaneRoute, std::deque<Reply>> queued;
  std::map<ControlPlaneRoute, Handler> handlers;
  // Calls of each route's handler under way, so that set_handler can wait
  // for the replaced one to be done with what it captured.
  std::map<ControlPlaneRoute, int> handlers_running;
  std::function<void(const ControlPlaneRequest&)> observer;
  Interceptor interceptor;
  std::vector<ControlPlaneRequest> log;
  // Empty until set_family_key is called; key_for_sealing throws while it is empty.
  std::optional<std::array<std::uint8_t, 32>> family_key;
  std::uint64_t config_version = 0;
  std::optional<Reply> published_config;  // the answer to a request below config_version
  std::optional<Reply> uploaded_byok;

  // Callers hold the mutex. The lock_guard releases it when this throws.
  const std::array<std::uint8_t, 32>& key_for_sealing() const {
    if (!family_key) throw std::logic_error("set_family_key first: the test control plane seals under it");
    return *family_key;
  }

  // What was published for `route`, as the answer to `request`; nothing
  // when nothing was (the caller holds the lock).
  std::optional<Reply> published(ControlPlaneRoute route, const RecordedRequest& request) const {
    // A BYOK key never uploaded gives nothing here, and the route then falls back to its default
    // 204.
    if (route == ControlPlaneRoute::Byok) return uploaded_byok;
    if (route != ControlPlaneRoute::Config || !published_config) return std::nullopt;
    // Without the query, `since` stays 0 and is below any published version, which counts from 1.
    // With version 3, since_version=2 gets the config and since_version=3 gets 204.
    std::uint64_t since = 0;
    if (const auto value = query_value(request.target, "since_version")) {
      const auto parsed = parse_decimal<std::uint64_t>(*value);
      if (!parsed) return Reply::with(400, "since_version is not a decimal number", "text/plain");
      since = *parsed;
    }
    if (since >= config_version) return Reply::with(204);
    return published_config;
  }

  // Why the signature headers of `request` are not acceptable, if they are not.
  std::optional<std::string> refusal(const RecordedRequest& request) const {
    const auto id = request.header("X-Vellmark-Endpoint-Id");
    const auto timestamp = request.header("X-Vellmark-Timestamp");
    const auto auth = request.header("X-Vellmark-Endpoint-Auth");
    if (!id || !timestamp || !auth) return "missing signature header";
    const auto seconds = parse_decimal<std::int64_t>(*timestamp);
    if (!seconds) return "timestamp is not a decimal number";
    // The current time in whole Unix seconds. With the default 300 and now = 1000, timestamps from
    // 700 to 1300 inclusive pass.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
                         .time_since_epoch()
                         .count();
    const std::int64_t window = options.max_clock_skew.count();  // no overflow for any header value
    if (*seconds < now - window || *seconds > now + window) return "stale timestamp";
    const auto signature = crypto::base64::decode(*auth);
    if (!signature) return "signature is not base64";
    // Only the endpoint lookup needs the lock; parsing and the clock check run without it.
    std::lock_guard lock(mutex);
    const auto key = endpoints.find(*id);
    if (key == endpoints.end()) return "unknown endpoint";
    // The signed message uses the header texts as sent, so timestamps "0100" and "100" sign
    // different messages.
    if (!crypto::ed25519::verify(key->second, *id + ":" + *timestamp, *signature)) {
      return "bad signature";
    }
    return std::nullopt;
  }

  Reply answer(const RecordedRequest& request) {
    const RouteInfo* route = route_for_path(request.target);
    // An unknown path is logged with no route and no refusal.
    if (route == nullptr) return answered({std::nullopt, request, std::nullopt}, Reply::with(404));
    if (request.method != route->method) {
      return answered({route->route, request, "method not allowed"}, Reply::with(405));
    }
    if (route->is_signed) {
      if (auto reason = refusal(request)) {
        return answered({route->route, request, reason}, Reply::with(401, *reason, "text/plain"));
      }
    }
    // The interceptor is copied under the lock and called without it. It may then call back into
    // the fake, and a concurrent set_interceptor cannot destroy it mid-call.
    Interceptor intercept;
    {
      std::lock_guard lock(mutex);
      intercept = interceptor;
    }
    if (intercept) {
      if (auto fault = intercept(route->route, request)) {
        return answered({route->route, request, std::nullopt}, std::move(*fault));
      }
    }
    Handler handler;
    std::optional<Reply> reply;
    {
      std::lock_guard lock(mutex);
      // operator[] creates an empty queue the first time a route is seen.
      if (auto& queue = queued[route->route]; !queue.empty()) {
        reply = std::move(queue.front());
        queue.pop_front();
      } else if (auto found = handlers.find(route->route); found != handlers.end()) {
        handler = found->second;
        // Counted under the same lock that set_handler waits on. run_handler's Done takes the
        // count back down.
        if (handler) ++handlers_running[route->route];
      } else {
        // May return nothing, in which case the route default answers.
        reply = published(route->route, request);
      }
    }
    // The handler runs unlocked, so it may inspect the fake itself.
    if (!reply) reply = handler ? run_handler(route->route, handler, request) : default_reply(route->route);
    return answered({route->route, request, std::nullopt}, std::move(*reply));
  }

  Reply run_handler(ControlPlaneRoute route, const Handler& handler, const RecordedRequest& request) {
    // Taking the count back down in a destructor means it happens even when the handler throws. It
    // then wakes set_handler's wait.
    struct Done {
      State& state;
      ControlPlaneRoute route;
      ~Done() {
        {
          std::lock_guard lock(state.mutex);
          --state.handlers_running[route];
        }
        state.changed.notify_all();
      }
    } done{*this, route};
    return handler(request);
  }

  // Status and kind are copied from the reply before logging. notify_all wakes wait_for_accepted
  // and set_handler to recheck. The observer is copied under the lock and called after it is
  // released.
  Reply answered(ControlPlaneRequest entry, Reply reply) {
    std::function<void(const ControlPlaneRequest&)> watcher;
    {
      std::lock_guard lock(mutex);
      entry.status = reply.status;
      entry.answer = reply.kind;
      log.push_back(entry);
      watcher = observer;
    }
    changed.notify_all();
    if (watcher) watcher(entry);
    return reply;
  }
};

FakeControlPlane::FakeControlPlane() : FakeControlPlane(Options{}) {}

FakeControlPlane::FakeControlPlane(Options options)
    : state_(std::make_shared<State>()), server_(std::make_unique<FakeHttpServer>()) {
  // Set before the server's handler is installed, because refusal() reads `options` without taking
  // the lock.
  state_->options = options;
  // The lambda holds its own copy of the shared_ptr, so State outlives any request still being
  // answered.
  server_->set_handler([state = state_](const RecordedRequest& r) { return state->answer(r); });
}

FakeControlPlane::~FakeControlPlane() = default;

std::string FakeControlPlane::base_url() const { return server_->base_url(); }

void FakeControlPlane::add_endpoint(std::string endpoint_id,
                                    const crypto::ed25519::PublicKey& public_key) {
  std::lock_guard lock(state_->mutex);
  state_->endpoints[std::move(endpoint_id)] = public_key;
}

void FakeControlPlane::enqueue(ControlPlaneRoute route, Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queued[route].push_back(std::move(reply));
}

// The new handler is in place before the wait, so new calls already go to it. Its calls share the
// same counter, so the wait ends at a moment when no call of either handler is running.
void FakeControlPlane::set_handler(ControlPlaneRoute route, Handler handler) {
  std::unique_lock lock(state_->mutex);
  Handler replaced = std::exchange(state_->handlers[route], std::move(handler));
  state_->changed.wait(lock, [&] { return state_->handlers_running[route] == 0; });
  lock.unlock();
  // `replaced` goes with what it captured here, outside the lock.
}

void FakeControlPlane::set_interceptor(Interceptor interceptor) {
  std::lock_guard lock(state_->mutex);
  state_->interceptor = std::move(interceptor);
}

void FakeControlPlane::set_observer(std::function<void(const ControlPlaneRequest&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

void FakeControlPlane::set_family_key(std::span<const std::uint8_t, 32> family_key) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier key. A config or BYOK key already sealed keeps the key it was sealed
  // under.
  state_->family_key.emplace();
  std::copy(family_key.begin(), family_key.end(), state_->family_key->begin());
}

std::uint64_t FakeControlPlane::publish_config(std::string_view plaintext) {
  std::lock_guard lock(state_->mutex);
  // The new version is stored only after sealing succeeds. A throw for a missing family key
  // therefore leaves config_version unchanged.
  const std::uint64_t version = state_->config_version + 1;
  state_->published_config = sealed_config_reply(state_->key_for_sealing(), version, plaintext);
  state_->config_version = version;
  return version;
}

std::uint64_t FakeControlPlane::config_version() const {
  std::lock_guard lock(state_->mutex);
  return state_->config_version;
}

void FakeControlPlane::upload_byok_key(std::string_view api_key) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier upload.
  state_->uploaded_byok = sealed_byok_reply(state_->key_for_sealing(), api_key);
}

std::vector<ControlPlaneRequest> FakeControlPlane::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

// Requests answered by the interceptor count as accepted too, since they carry no refusal.
// Unknown-path requests have no route and never match.
std::vector<RecordedRequest> FakeControlPlane::accepted(ControlPlaneRoute route) const {
  std::lock_guard lock(state_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& entry : state_->log) {
    if (entry.route == route && !entry.refusal) out.push_back(entry.http);
  }
  return out;
}

std::vector<ReceivedAlert> FakeControlPlane::alerts() const {
  std::lock_guard lock(state_->mutex);
  std::vector<ReceivedAlert> out;
  for (const auto& entry : state_->log) {
    if (entry.route != ControlPlaneRoute::Alert || entry.refusal) continue;
    // The Idempotency-Key is empty when the request carried no such header.
    out.push_back({entry.http.header("Idempotency-Key"), entry.http.body, entry.status, entry.answer});
  }
  return out;
}

// Counts 405s as well as 401s. Unknown-path 404s carry no refusal and are not counted.
std::size_t FakeControlPlane::refused_count() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& entry : state_->log) n += entry.refusal.has_value();
  return n;
}

bool FakeControlPlane::wait_for_accepted(ControlPlaneRoute route, std::size_t n,
                                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The whole log is recounted on each wake-up. With n = 0 the wait returns true at once.
  return state_->changed.wait_for(lock, timeout, [&] {
    std::size_t count = 0;
    for (const auto& entry : state_->log) count += entry.route == route && !entry.refusal;
    return count >= n;
  });
}

}  // namespace vellmark::testing
