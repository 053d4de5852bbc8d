#pragma once
// Client: an asynchronous HTTP client on libcurl's multi interface, driven
// by an Asio executor. Sockets are watched by the executor's reactor and
// libcurl's timers are Asio timers, so no thread is spent per request and any
// number of requests may be in flight on one client.
//
// Behaviour every caller gets:
// - One time-out bounds the whole exchange (connect, send, head, body and
//   redirects); there is no separate connect or read time-out.
// - Proxies come from the environment, read when the client is built
//   (endpoint/http/proxy.h), and are always handed to libcurl explicitly.
// - TLS trusts only the built-in roots (endpoint/http/ca_bundle.h); the
//   system's certificate folders are not consulted. Verification is always on.
// - Redirects are followed only to the same scheme, host and port, at most
//   `max_redirects` times; 301/302 turn a POST into a GET, 303 turns any
//   method but HEAD into a GET, 307/308 resend the method and body. A
//   request marked `resend_on_redirect` keeps its method, body and headers
//   on 301/302/307/308 and fails on a 303. Any redirect not followed ends
//   the exchange with a Redirect error, never with a response; a 3xx that
//   is no redirect (300, 304, a 30x without Location) is a response, which
//   a caller that needs delivery does not count as one (status.h).
// - A request marked `skip_every_body` ends at its final head.
// - A method that is not a token, a header name that is not a token or a
//   header value holding a control character (other than a tab), and a URL
//   that does not parse or is not http/https, fail before anything is sent.
// - Reply bodies are capped at `max_body_bytes`.
// - Headers go out in the caller's order with the caller's case; libcurl
//   adds Host and "Accept: */*" unless the caller sets them, and never sends
//   "Expect: 100-continue" or a made-up Content-Type.
// - Abandoning a request (cancelling the awaiting coroutine through Asio's
//   cancellation slot, e.g. a lost select or an aborted task) removes it from
//   libcurl at once and nothing of it is touched afterwards; send() then
//   throws std::system_error(operation_aborted), as every wait of a
//   cancelled task does. Dropping the last copy of a client ends its
//   requests with Cancelled.
// - libcurl never raises signals (CURLOPT_NOSIGNAL).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "endpoint/http/message.h"

namespace vellmark::endpoint::http {

using SendResult = std::expected<Response, HttpError>;

class Client {
 public:
  // A client whose transfers run on `executor`, serialised through a strand
  // of its own (so a multi-threaded io_context is fine). Reads the proxy
  // variables now. The client must not outlive the executor's context.
  explicit Client(asio::any_io_executor executor, ClientOptions options = {});

  // Copies share one connection pool and its requests; the pool and any
  // request still in flight go away with the last copy.
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  ~Client() = default;

  // Sends `request` (its body is moved in, never copied) and reads the whole
  // reply. Any status is a response; failures are HttpError values:
  // InvalidRequest (nothing was sent), Timeout, Network, Tls, BodyTooLarge,
  // Redirect, Protocol, or Cancelled when the client is dropped meanwhile.
  // Throws std::system_error(operation_aborted) when the awaiting coroutine
  // is cancelled.
  asio::awaitable<SendResult> send(Request request) const;

  const ClientOptions& options() const;

  struct Engine;
  struct Handle;

 private:
  std::shared_ptr<Handle> handle_;
};

}  // namespace vellmark::endpoint::http
