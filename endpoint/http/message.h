#pragma once
// The values an HTTP exchange is made of: the request a caller sends, the
// response it gets back, the error that ends a failed exchange and the
// settings of a client. Kept free of Asio and libcurl so that any header may
// include it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellmark::endpoint::http {

using Header = std::pair<std::string, std::string>;

struct Request {
  std::string method = "GET";
  std::string url = {};         // absolute http:// or https:// URL
  std::vector<Header> headers = {};  // sent in this order, names as written
  std::string body = {};        // sent as is (moved into the client, never copied)
  // Statuses whose body is not wanted (401, 429 for the LLM providers): the
  // exchange ends as soon as such a head arrives, with an empty body.
  std::vector<long> skip_body_for = {};
  // No body is wanted whatever the status: the exchange ends with the final
  // head (an empty body, announced as such, still completes normally, so
  // the connection can be reused), and a body that is cut short, too large
  // or slow cannot fail it.
  bool skip_every_body = false;
  // Redirects re-send the request as it is: a 301 or 302 keeps the method,
  // body and headers as a 307 or 308 does, and a 303 (which asks for a GET
  // in place of the request) is not followed but fails with Redirect. For
  // requests whose answer must come to the request itself (a delivery
  // must never turn into a GET).
  bool resend_on_redirect = false;
};

struct Response {
  long status = 0;
  std::vector<Header> headers = {};  // in arrival order; value without surrounding blanks
  std::string body = {};

  // The value of the first header called `name` (compared without case).
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
  InvalidRequest,  // bad URL, scheme, method or header; nothing was sent
  Timeout,         // the whole-request time-out passed
  Network,         // DNS, connect, reset, a body cut short, a proxy failure
  Tls,             // handshake or certificate verification failed
  BodyTooLarge,    // the reply body exceeds the client's cap
  Redirect,        // a redirect that is not followed (another origin, too many)
  Protocol,        // a reply that is not valid HTTP (or a head too large)
  Cancelled,       // the caller abandoned the exchange, or the client went away
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Network;
  // A sentence for an error chain ("request timed out after 30000 ms"). It
  // never holds the path or query of a URL, nor a header value.
  std::string message = {};
  // The status of the response whose head had arrived when the failure came
  // (a body that timed out or broke off), else 0.
  long status = 0;

  const std::string& display() const { return message; }

  // True when the response head had arrived and the failure came with its
  // body (too large, cut short, too slow), not on the way to the head.
  bool after_head() const { return status != 0 && kind != HttpErrorKind::Redirect; }
};

// The lower-case name of a kind ("timeout", "body too large").
std::string_view kind_name(HttpErrorKind kind);

struct ClientOptions {
  // One bound on the whole exchange: connecting, sending, the response head,
  // the body and any redirects followed.
  std::chrono::milliseconds timeout{30000};
  // Reply bodies larger than this fail with BodyTooLarge.
  std::size_t max_body_bytes = 8u << 20;
  // Redirects to the same scheme, host and port are followed up to this
  // many times; any other redirect fails with Redirect.
  int max_redirects = 10;
  // For tests only: trust these PEM roots in place of the built-in set.
  std::optional<std::string> test_ca_bundle_pem = std::nullopt;
};

}  // namespace vellmark::endpoint::http
