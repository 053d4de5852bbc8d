#pragma once
// FakeHttpServer: a small HTTP/1.1 server on 127.0.0.1 for tests of HTTP
// clients (the LLM providers, the control-plane tasks, the update checker).
//
// It listens on an ephemeral loopback port and runs on its own thread. Every
// request it reads is recorded exactly as it arrived (method, target with the
// query, headers in order with the case of their names, body) and answered as
// the test scripted it: a status, headers in the given order, a body, a delay
// before the head, a body trickled slowly, a head followed by silence, a body
// cut short, no answer at all, a closed or a reset connection. Connections are kept
// alive between requests, as HTTP/1.1 clients expect.
//
// FakeHttpProxy: a forward proxy for plain-HTTP requests on 127.0.0.1. It
// records each request it is asked to forward (the absolute-form target
// shows it was used) and relays it to its origin, which must be on 127.0.0.1.
//
// Both are thread-safe: tests script and inspect them from the test thread
// while the server thread serves. Destruction stops the server, closes every
// connection and joins the thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellmark::testing {

using Header = std::pair<std::string, std::string>;

// One request as the server read it.
struct RecordedRequest {
  std::string method;
  std::string target;   // as sent: "/v1/x?y=1", or "http://host:port/..." at a proxy
  std::string version;  // "HTTP/1.1"
  std::vector<Header> headers;  // in arrival order, names with their original case
  std::string body;             // decoded when it came chunked

  // The value of the first header called `name` (compared without case).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers are called `name` (compared without case).
  std::size_t header_count(std::string_view name) const;
};

// How the server answers one request.
struct Reply {
  int status = 200;
  std::vector<Header> headers;  // sent in this order, exactly as written
  std::string body;
  // Adds "Content-Length" after `headers` unless they already carry one.
  bool add_content_length = true;

  std::chrono::milliseconds delay_before_head{0};
  // When non-zero, the body goes out in pieces of this many bytes with
  // `trickle_interval` between them.
  std::size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_interval{0};
  // Sends the head, then nothing more until the client goes away.
  bool stall_after_head = false;
  // Sends only this many bytes of the body, then closes the connection.
  std::optional<std::size_t> body_bytes_then_close;
  // Closes the connection after this reply.
  bool close_after = false;
  // When set, these bytes go out verbatim in place of the head and body that
  // the fields above describe (the delay still applies).
  std::optional<std::string> raw;

  enum class Kind { Answer, NeverAnswer, CloseWithoutAnswer, Reset };
  Kind kind = Kind::Answer;

  // A reply with this status and body (and, when given, a content type).
  static Reply with(int status, std::string body = {}, std::string content_type = {});
  // A redirect with this status to `location`.
  static Reply redirect(int status, std::string location);
  // Reads the request, then stays silent until the client goes away.
  static Reply never_answer();
  // Reads the request, then closes the connection without a byte.
  static Reply close_without_answer();
  // Reads the request, then resets the connection (TCP RST).
  static Reply reset();
};

class FakeHttpServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1 on a free port; throws when it cannot.
  FakeHttpServer();
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  // base_url() followed by `path` ("/v1/x").
  std::string url(std::string_view path) const;

  // Replies queued here answer the next requests in arrival order; once the
  // queue is empty the handler answers; without a handler the answer is 404.
  void enqueue(Reply reply);
  void set_handler(Handler handler);

  // Every request read so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests have been read; false when `timeout`
  // passes first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // How many connections were accepted so far.
  std::size_t connections_accepted() const;
  // How many accepted connections the client has closed (or reset) so far;
  // a test of cancellation waits on this to see the client hang up.
  std::size_t connections_closed() const;
  bool wait_for_closed_connections(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class FakeHttpProxy {
 public:
  // Starts listening on 127.0.0.1 on a free port; throws when it cannot.
  FakeHttpProxy();
  ~FakeHttpProxy();
  FakeHttpProxy(const FakeHttpProxy&) = delete;
  FakeHttpProxy& operator=(const FakeHttpProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the form proxy variables take.
  std::string url() const;

  // Every request the proxy was asked to forward, in arrival order, as it
  // arrived (absolute-form target).
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vellmark::testing
