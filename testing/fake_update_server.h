#pragma once
// FakeUpdateServer: an update server on 127.0.0.1 for tests of the update
// checker.
//
// It answers every GET of a path under "/manifest/" with the manifest file
// set last (nothing set yet: 404) and any other request with 404. A manifest
// file is set as JSON that the server signs with its own Ed25519 key, made
// when the server starts and never stored, or as any bytes, or as any reply
// (a status, a delay, a body cut short) of the FakeHttpServer beneath.
//
// Thread-safe: tests set the file while the server thread serves.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.h"
#include "testing/fake_http_server.h"

namespace vellmark::testing {

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();
  FakeUpdateServer(const FakeUpdateServer&) = delete;
  FakeUpdateServer& operator=(const FakeUpdateServer&) = delete;

  // "http://127.0.0.1:<port>", the value VL_UPDATE_CDN takes.
  std::string base_url() const;
  // base_url() followed by `path`.
  std::string url(std::string_view path) const;

  // The key the server signs with, and its signature of `message`.
  const crypto::ed25519::PublicKey& public_key() const;
  crypto::ed25519::Signature sign(std::string_view message) const;

  // `json`, a line feed and the padded base64 of the signature of `json`:
  // the file as the update server publishes it.
  std::string signed_file(std::string_view json) const;

  // Serves signed_file(json) with status 200.
  void serve_manifest(std::string_view json);
  // Serves `bytes` verbatim with status 200.
  void serve_file(std::string bytes);
  // Answers manifest requests with `reply`.
  void serve(Reply reply);

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  FakeHttpServer& server() { return *server_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace vellmark::testing
