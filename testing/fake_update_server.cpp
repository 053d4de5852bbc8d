/*
 * Puts a FakeHttpServer behind a handler that forwards every request to a shared State holding the
 * current manifest reply under a mutex. Each instance generates its own Ed25519 key.
 * serve_manifest signs the JSON through signed_file, serve_file wraps the bytes in a 200 reply,
 * and serve stores that reply.
 */
#include "testing/fake_update_server.h"

#include <mutex>
#include <optional>
#include <utility>

#include "crypto/base64.h"

namespace vellmark::testing {

struct FakeUpdateServer::State {
  // Generated once per instance and kept only in memory, so two servers never share a key.
  const crypto::ed25519::SigningKey key = crypto::ed25519::SigningKey::generate();
  mutable std::mutex mutex;
  std::optional<Reply> manifest;

  // Method and path are checked before the lock; each matching request gets a copy of the stored
  // reply, so it answers again and again.
  Reply answer(const RecordedRequest& request) const {
    if (request.method != "GET" || !request.target.starts_with("/manifest/")) return Reply::with(404);
    std::lock_guard lock(mutex);
    return manifest ? *manifest : Reply::with(404);
  }
};

FakeUpdateServer::FakeUpdateServer()
    : state_(std::make_shared<State>()), server_(std::make_unique<FakeHttpServer>()) {
  // The lambda holds its own shared_ptr to State, so State stays alive for as long as the server
  // can call it.
  server_->set_handler([state = state_](const RecordedRequest& request) { return state->answer(request); });
}

FakeUpdateServer::~FakeUpdateServer() = default;

std::string FakeUpdateServer::base_url() const { return server_->base_url(); }

std::string FakeUpdateServer::url(std::string_view path) const { return server_->url(path); }

const crypto::ed25519::PublicKey& FakeUpdateServer::public_key() const { return state_->key.public_key(); }

crypto::ed25519::Signature FakeUpdateServer::sign(std::string_view message) const {
  return state_->key.sign(message);
}

std::string FakeUpdateServer::signed_file(std::string_view json) const {
  // The signature covers exactly the bytes of `json`, without the line feed that separates it from
  // the base64 text.
  return std::string(json) + "\n" + crypto::base64::encode(sign(json));
}

void FakeUpdateServer::serve_manifest(std::string_view json) { serve_file(signed_file(json)); }

void FakeUpdateServer::serve_file(std::string bytes) { serve(Reply::with(200, std::move(bytes), "application/json")); }

void FakeUpdateServer::serve(Reply reply) {
  std::lock_guard lock(state_->mutex);
  // Replaces any earlier reply; the last one set wins for every later request.
  state_->manifest = std::move(reply);
}

std::vector<RecordedRequest> FakeUpdateServer::requests() const { return server_->requests(); }

bool FakeUpdateServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  return server_->wait_for_requests(n, timeout);
}

}  // namespace vellmark::testing
