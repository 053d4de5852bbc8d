#pragma once
// FakeControlPlane: the control plane's six endpoint routes on a
// FakeHttpServer (127.0.0.1), for tests of the API client and the tasks
// that call it.
//
//   POST /v1/endpoint/enroll      unsigned
//   GET  /v1/endpoint/family-key  signed
//   GET  /v1/endpoint/config      signed (query "since_version" allowed)
//   GET  /v1/endpoint/byok        signed
//   POST /v1/endpoint/heartbeat   signed
//   POST /v1/endpoint/alert       signed
//
// A signed route checks the three signature headers before anything else:
// the endpoint id must be one added with add_endpoint, the timestamp a
// decimal number of Unix seconds no further than `max_clock_skew` from now,
// and the signature valid padded base64 of the Ed25519 signature of
// "<endpoint id>:<timestamp>" under that endpoint's public key. A request
// failing any check is answered 401 with the reason as its body, never
// reaches the route's script, and is recorded with that reason. Another
// path gets 404, a known path with another method 405.
//
// Replies are scripted per route: the interceptor's first (set_interceptor);
// then replies queued with enqueue, answering the route's next requests in
// order; then the route's handler; then, for the
// config and BYOK routes, what was published (below); without any of these
// the route's default: heartbeat 200 {"current_config_version":0}, alert
// 200 with an empty body, enroll 404, the three GET routes 204. A Reply can
// carry any status, a delay, a cut or stalled body, a reset or no answer
// (testing/fake_http_server.h); heartbeat_reply builds the heartbeat's
// answer with a version and actions, Reply::with(410) the revocation.
//
// The parent's side: with the family key set, publish_config seals a
// configuration (versions counted from 1) and upload_byok_key a BYOK key,
// which the config and BYOK routes then serve as the control plane would.
//
// Every request is recorded with the status it was answered with; alerts()
// gives the alerts the route took, with their Idempotency-Key and body.
//
// Thread-safe: tests script and inspect it while its server thread serves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"
#include "testing/fake_http_server.h"

namespace vellmark::testing {

enum class ControlPlaneRoute { Enroll, FamilyKey, Config, Byok, Heartbeat, Alert };

// "/v1/endpoint/enroll" and so on.
std::string_view route_path(ControlPlaneRoute route);

// One request as the fake control plane saw it.
struct ControlPlaneRequest {
  std::optional<ControlPlaneRoute> route;  // none for an unknown path
  RecordedRequest http;
  // Why it was refused: a failed signature check ("stale timestamp", ...)
  // or "method not allowed"; none when the route took it.
  std::optional<std::string> refusal;
  // How it was answered: the status, and whether an answer went out at all.
  int status = 0;
  Reply::Kind answer = Reply::Kind::Answer;
};

// One alert as the alert route took it.
struct ReceivedAlert {
  std::optional<std::string> idempotency_key;
  std::string body;  // the Alert JSON
  int status = 0;    // what it was answered with
  Reply::Kind answer = Reply::Kind::Answer;
};

// A 200 heartbeat answer: {"current_config_version":<version>,"actions":[{"type":..},..]}
// (no "actions" key when `action_types` is empty and `with_actions_key` false).
Reply heartbeat_reply(std::uint64_t version, const std::vector<std::string>& action_types = {},
                      bool with_actions_key = true);

// A 200 config answer, {"version":<version>,"content_ct":"<padded base64 of
// envelope>"}.
Reply encrypted_config_reply(std::uint64_t version, std::span<const std::uint8_t> envelope);
// The same with `plaintext` sealed under `family_key` with `aad` (the
// configuration's own "family-config:v1" unless another is given).
Reply sealed_config_reply(std::span<const std::uint8_t> family_key, std::uint64_t version,
                          std::string_view plaintext, std::string_view aad = "family-config:v1");
// A 200 BYOK answer: `api_key` sealed under `family_key` with `aad` ("byok:v1"
// unless another is given), the envelope's raw bytes as the body.
Reply sealed_byok_reply(std::span<const std::uint8_t> family_key, std::string_view api_key,
                        std::string_view aad = "byok:v1");

class FakeControlPlane {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  struct Options {
    std::chrono::seconds max_clock_skew{300};
  };

  FakeControlPlane();
  explicit FakeControlPlane(Options options);
  ~FakeControlPlane();
  FakeControlPlane(const FakeControlPlane&) = delete;
  FakeControlPlane& operator=(const FakeControlPlane&) = delete;

  // "http://127.0.0.1:<port>", the base URL to give the client.
  std::string base_url() const;
  FakeHttpServer& server() { return *server_; }

  // Accepts signed requests from `endpoint_id` verified with `public_key`
  // (replacing an earlier key for the same id).
  void add_endpoint(std::string endpoint_id, const crypto::ed25519::PublicKey& public_key);

  // Queues a reply for the route's next accepted request.
  void enqueue(ControlPlaneRoute route, Reply reply);
  // Answers the route's accepted requests once its queue is empty (a null
  // handler leaves them to the route's default). Returns once no call of the
  // route's previous handler is under way, so whatever that one captured may
  // then go; a handler must not call it for its own route.
  void set_handler(ControlPlaneRoute route, Handler handler);
  // Consulted for every request that passed the signature check, before
  // the route's queue and handler: a reply it returns goes out in their
  // place (a failure on purpose); nothing lets the route answer.
  using Interceptor = std::function<std::optional<Reply>(ControlPlaneRoute, const RecordedRequest&)>;
  void set_interceptor(Interceptor interceptor);
  // Sees every request once it is recorded with its answer, refused ones
  // too (on the server's thread, with nothing locked).
  void set_observer(std::function<void(const ControlPlaneRequest&)> observer);

  // The family key that publish_config and upload_byok_key seal under.
  void set_family_key(std::span<const std::uint8_t, 32> family_key);
  // Publishes the configuration whose JSON text is `plaintext` as the next
  // version (1, 2, ...), sealed under the family key, and returns that
  // version. From then on the config route answers a request without
  // "since_version", or with one below the version, with
  // encrypted_config_reply; one at or above it with 204; one whose
  // "since_version" is no decimal number with 400. Throws without a family key.
  std::uint64_t publish_config(std::string_view plaintext);
  // The version publish_config gave last; 0 before the first.
  std::uint64_t config_version() const;
  // Makes the BYOK route answer with `api_key` sealed under the family key
  // (sealed_byok_reply). Throws without a family key.
  void upload_byok_key(std::string_view api_key);

  // Every request so far, accepted or not, in arrival order.
  std::vector<ControlPlaneRequest> requests() const;
  // The requests that reached `route` (signature accepted), in order.
  std::vector<RecordedRequest> accepted(ControlPlaneRoute route) const;
  // How many requests were refused.
  std::size_t refused_count() const;
  // The alerts the alert route took (signature accepted), in arrival order.
  std::vector<ReceivedAlert> alerts() const;
  // Waits until `route` has accepted at least `n` requests; false when
  // `timeout` passes first.
  bool wait_for_accepted(ControlPlaneRoute route, std::size_t n,
                         std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vellmark::testing
