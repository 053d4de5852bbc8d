#include "testing/fake_http_server.h"

#include <algorithm>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "endpoint/http/status.h"

namespace vellmark::testing {
namespace {

using asio::ip::tcp;
// Limit while searching for the end of the head: a head still unfinished at 1 MiB makes the read
// fail and ends the connection.
constexpr std::size_t kMaxHeadBytes = 1 << 20;

// Case-insensitive ASCII comparison; strings of different length never match.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts only a non-empty run of digits in `base` that fits size_t: "1a" in base 16 gives 26,
// while "", "12x", "+5" or an overflowing value give nothing.
std::optional<std::size_t> parse_size(std::string_view s, int base = 10) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Falls back to "Status" when canonical_reason has no phrase, so the status line always carries a
// reason.
std::string_view reason_phrase(int status) {
  const std::string_view reason = endpoint::http::canonical_reason(status);
  return reason.empty() ? std::string_view("Status") : reason;
}

std::optional<RecordedRequest> parse_head(std::string_view head) {
  RecordedRequest req;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  // The line is split at its first and last space: "GET /a b HTTP/1.1" gives method GET, target
  // "/a b", version HTTP/1.1; a line with fewer than two spaces is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty()) {
    auto end = rest.find("\r\n");
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    if (field.empty()) break;
    auto colon = field.find(':');
    // A field line without a colon rejects the whole request.
    if (colon == std::string_view::npos) return std::nullopt;
    // Names keep their case and duplicates stay in order; only values are trimmed.
    req.headers.emplace_back(std::string(field.substr(0, colon)),
                             std::string(trim(field.substr(colon + 1))));
  }
  return req;
}

// Reads one request from `sock`; `buf` carries bytes already read past the
// previous request. Returns nothing when the client closed the connection.
asio::awaitable<std::optional<RecordedRequest>> read_request(tcp::socket& sock, std::string& buf) {
  // The size limit applies only to this head read; the body reads below use unlimited buffers.
  auto dyn = asio::dynamic_buffer(buf, kMaxHeadBytes);
  // The read may take in bytes past the blank line; head_len counts through the delimiter and the
  // rest stays in buf for the body or the next request.
  std::size_t head_len = co_await asio::async_read_until(sock, dyn, "\r\n\r\n", asio::use_awaitable);
  auto req = parse_head(std::string_view(buf).substr(0, head_len));
  buf.erase(0, head_len);
  if (!req) co_return std::nullopt;

  // The interim response goes out before the body is read, since a client that asked for it may
  // hold the body until then.
  if (auto expect = req->header("Expect"); expect && iequals(*expect, "100-continue")) {
    co_await asio::async_write(sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                               asio::use_awaitable);
  }
  auto te = req->header("Transfer-Encoding");
  // Chunked framing is used instead of Content-Length when both are present.
  if (te && iequals(*te, "chunked")) {
    for (;;) {
      std::size_t n = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n",
                                                     asio::use_awaitable);
      // n includes the CRLF, cut off here; extensions after ';' are dropped, so "1a;x=y" is a
      // 26-byte chunk.
      std::string_view size_line(buf.data(), n - 2);
      size_line = size_line.substr(0, size_line.find(';'));
      auto size = parse_size(trim(size_line), 16);
      if (!size) co_return std::nullopt;
      buf.erase(0, n);
      if (*size == 0) {
        // Trailer section: skip fields up to the empty line.
        for (;;) {
          std::size_t t = co_await asio::async_read_until(sock, asio::dynamic_buffer(buf), "\r\n",
                                                         asio::use_awaitable);
          // A line of exactly CRLF (t == 2) is the blank line ending the trailers.
          bool last = t == 2;
          buf.erase(0, t);
          if (last) break;
        }
        break;
      }
      // Each chunk's data is followed by CRLF, so size + 2 bytes must be buffered: for a 26-byte
      // chunk with 10 already in buf, 18 more are read.
      if (buf.size() < *size + 2) {
        co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                  asio::transfer_exactly(*size + 2 - buf.size()), asio::use_awaitable);
      }
      req->body.append(buf, 0, *size);
      buf.erase(0, *size + 2);
    }
  } else if (auto cl = req->header("Content-Length")) {
    auto size = parse_size(*cl);
    if (!size) co_return std::nullopt;
    // Only the shortfall is read: Content-Length 100 with 30 bytes buffered reads 70 more, and any
    // surplus bytes stay in buf.
    if (buf.size() < *size) {
      co_await asio::async_read(sock, asio::dynamic_buffer(buf),
                                asio::transfer_exactly(*size - buf.size()), asio::use_awaitable);
    }
    req->body.assign(buf, 0, *size);
    buf.erase(0, *size);
  }
  co_return req;
}

// Waits until the peer closes the connection (or the server stops).
asio::awaitable<void> wait_for_hangup(tcp::socket& sock) {
  // Data read here is discarded; the loop ends only when a read throws, on hangup or shutdown, and
  // that exception ends the connection in serve.
  char scratch[512];
  for (;;) co_await sock.async_read_some(asio::buffer(scratch), asio::use_awaitable);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  // Zero or negative delays skip the timer.
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> write_all(tcp::socket& sock, std::string_view bytes) {
  co_await asio::async_write(sock, asio::buffer(bytes), asio::use_awaitable);
}

std::string build_head(const Reply& reply) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_phrase(reply.status));
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    head += fmt::format("{}: {}\r\n", name, value);
    has_length = has_length || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
  }
  // Content-Length is added only when asked and when the reply set neither Content-Length nor
  // Transfer-Encoding: a body "abc" gets Content-Length: 3. It counts reply.body, so a HEAD answer
  // still advertises the body it omits.
  if (reply.add_content_length && !has_length) {
    head += fmt::format("Content-Length: {}\r\n", reply.body.size());
  }
  head += "\r\n";
  return head;
}

asio::awaitable<void> write_body(tcp::socket& sock, const Reply& reply, std::string_view body) {
  if (reply.trickle_bytes == 0) {
    co_await write_all(sock, body);
    co_return;
  }
  while (!body.empty()) {
    // Writes slices with a pause between them but not after the last: a 10-byte body at 4 bytes
    // per slice writes 4, 4, 2 with two pauses.
    std::size_t n = std::min(reply.trickle_bytes, body.size());
    co_await write_all(sock, body.substr(0, n));
    body.remove_prefix(n);
    if (!body.empty()) co_await sleep_for(reply.trickle_interval);
  }
}

// Answers one request; returns whether the connection stays open.
asio::awaitable<bool> answer(tcp::socket& sock, const Reply& reply, const RecordedRequest& req) {
  switch (reply.kind) {
    case Reply::Kind::NeverAnswer:
      // Reads until the client hangs up; that ends in an exception that leaves through serve's
      // catch.
      co_await wait_for_hangup(sock);
      co_return false;
    case Reply::Kind::CloseWithoutAnswer:
      // Returning false makes serve shut down and close the socket with nothing written.
      co_return false;
    case Reply::Kind::Reset: {
      // A zero linger time makes the close send RST in place of FIN.
      asio::error_code ignored;
      sock.set_option(asio::socket_base::linger(true, 0), ignored);
      sock.close(ignored);
      co_return false;
    }
    case Reply::Kind::Answer:
      break;
  }
  co_await sleep_for(reply.delay_before_head);
  // The raw bytes replace head and body entirely, whether or not they are valid HTTP.
  if (reply.raw) {
    co_await write_all(sock, *reply.raw);
    co_return !reply.close_after;
  }
  co_await write_all(sock, build_head(reply));
  // The head is sent, then the connection is held without a body until the client goes away.
  if (reply.stall_after_head) {
    co_await wait_for_hangup(sock);
    co_return false;
  }
  // HEAD requests get no body bytes, whatever the reply holds.
  std::string_view body = req.method == "HEAD" ? std::string_view{} : std::string_view(reply.body);
  if (reply.body_bytes_then_close) {
    // Sends a prefix of the body, such as 10 bytes of 100, then closes so the client sees a short
    // body.
    co_await write_body(sock, reply, body.substr(0, std::min(body.size(), *reply.body_bytes_then_close)));
    co_return false;
  }
  co_await write_body(sock, reply, body);
  auto connection = req.header("Connection");
  // The connection stays open for another request unless the reply or the client's Connection:
  // close says otherwise.
  co_return !reply.close_after && !(connection && iequals(*connection, "close"));
}

// Runs an io_context on its own thread with one listening socket on
// 127.0.0.1; shared by the server and the proxy.
struct Loop {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  void listen() {
    // Port 0 lets the OS pick a free port, which port() reads afterwards.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
  }
  void start() {
    thread = std::thread([this] { io.run(); });
  }
  void stop() {
    // The acceptor is closed on the io thread itself before the context stops; join then waits for
    // run() to return.
    asio::post(io, [this] {
      asio::error_code ignored;
      acceptor.close(ignored);
      io.stop();
    });
    if (thread.joinable()) thread.join();
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

}  // namespace

// Returns the first header with a case-insensitively equal name; header_count counts every such
// duplicate.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const Header& h) { return iequals(h.first, name); }));
}

// An empty content_type adds no Content-Type header; Content-Length is left to build_head.
Reply Reply::with(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::never_answer() {
  Reply r;
  r.kind = Kind::NeverAnswer;
  return r;
}

Reply Reply::close_without_answer() {
  Reply r;
  r.kind = Kind::CloseWithoutAnswer;
  return r;
}

Reply Reply::reset() {
  Reply r;
  r.kind = Kind::Reset;
  return r;
}

// ---------------------------------------------------------------------------
// FakeHttpServer

struct FakeHttpServer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Replies taken in FIFO order, one per request, ahead of the handler.
  std::deque<Reply> queue;
  Handler handler;
  // Each request read, including those answered from the queue, in arrival order.
  std::vector<RecordedRequest> recorded;
  std::size_t accepted = 0;
  // Incremented each time serve ends, however the connection ended.
  std::size_t closed = 0;
  // Last member: destroyed first, so that coroutine frames it still holds
  // go away while everything above is alive.
  Loop loop;

  Reply record(const RecordedRequest& req) {
    Handler h;
    {
      std::lock_guard lock(mutex);
      // The request is recorded and waiters woken before the reply is chosen.
      recorded.push_back(req);
      changed.notify_all();
      if (!queue.empty()) {
        Reply r = std::move(queue.front());
        queue.pop_front();
        return r;
      }
      // The handler is copied and run after the lock is released, so it may block or call back
      // into the server without holding the mutex.
      h = handler;
    }
    // With no queued reply and no handler, the answer is 404 "not found".
    return h ? h(req) : Reply::with(404, "not found");
  }

  // counter is a pointer to member naming which count to bump, as in count(&State::closed).
  void count(std::size_t State::*counter) {
    std::lock_guard lock(mutex);
    ++(this->*counter);
    changed.notify_all();
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    // Any exception in this block, including one thrown by a handler, ends only this connection.
    try {
      // buf lives for the whole connection, so pipelined bytes read along with one request are
      // kept for the next.
      std::string buf;
      for (;;) {
        auto req = co_await read_request(sock, buf);
        if (!req) break;
        Reply reply = record(*req);
        if (!co_await answer(sock, reply, *req)) break;
      }
    } catch (const std::exception&) {
      // The client went away or sent something unreadable: end the connection.
    }
    asio::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    // Counted after the close, so wait_for_closed_connections returns only for sockets already
    // shut.
    count(&State::closed);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await loop.acceptor.async_accept(asio::use_awaitable);
      // Head and body go out in separate writes: without this, Nagle's
      // algorithm holds the body until the client's delayed ACK (40 ms).
      asio::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      count(&State::accepted);
      // Each connection is its own coroutine on the loop's single thread, so a handler that blocks
      // stalls every other connection as well.
      asio::co_spawn(loop.io, serve(std::move(sock)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer() : state_(std::make_shared<State>()) {
  // Listening before the thread starts makes port() valid as soon as the constructor returns.
  state_->loop.listen();
  asio::co_spawn(state_->loop.io, state_->accept_loop(), asio::detached);
  state_->loop.start();
}

// Stops and joins the io thread while state_ and its members are still alive.
FakeHttpServer::~FakeHttpServer() { state_->loop.stop(); }

std::uint16_t FakeHttpServer::port() const { return state_->loop.port(); }

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::string FakeHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

// Queued replies answer the next requests in order, whatever their path, before the handler is
// consulted.
void FakeHttpServer::enqueue(Reply reply) {
  std::lock_guard lock(state_->mutex);
  state_->queue.push_back(std::move(reply));
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(state_->mutex);
  state_->handler = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Counts all recorded requests, so n includes earlier ones.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->recorded.size() >= n; });
}

std::size_t FakeHttpServer::connections_accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

std::size_t FakeHttpServer::connections_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool FakeHttpServer::wait_for_closed_connections(std::size_t n,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->closed >= n; });
}

// ---------------------------------------------------------------------------
// FakeHttpProxy

struct FakeHttpProxy::State {
  mutable std::mutex mutex;
  std::vector<RecordedRequest> recorded;
  Loop loop;  // last member, as in the server

  // Splits "http://127.0.0.1:<port>/path" into the port and the origin-form
  // target; anything else (another host, another scheme) is refused.
  static std::optional<std::pair<std::uint16_t, std::string>> loopback_target(std::string_view t) {
    // Only the literal loopback address with an explicit port passes; localhost, https or
    // CONNECT-style targets are refused.
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!t.starts_with(prefix)) return std::nullopt;
    t.remove_prefix(prefix.size());
    auto slash = t.find('/');
    auto port = parse_size(t.substr(0, slash));
    if (!port || *port == 0 || *port > 65535) return std::nullopt;
    std::string path = slash == std::string_view::npos ? "/" : std::string(t.substr(slash));
    return std::pair{static_cast<std::uint16_t>(*port), std::move(path)};
  }

  static std::string forwarded(const RecordedRequest& req, const std::string& path) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, path);
    for (const auto& [name, value] : req.headers) {
      // Hop-by-hop and length headers are dropped and replaced below, since read_request already
      // de-chunked the body.
      if (iequals(name, "Proxy-Connection") || iequals(name, "Connection") ||
          iequals(name, "Transfer-Encoding") || iequals(name, "Content-Length")) {
        continue;
      }
      out += fmt::format("{}: {}\r\n", name, value);
    }
    // Content-Length is sent when there is a body or the client sent one, so an explicit
    // Content-Length: 0 survives while a bodiless GET gets none.
    if (!req.body.empty() || req.header("Content-Length")) {
      out += fmt::format("Content-Length: {}\r\n", req.body.size());
    }
    // Connection: close makes the upstream end its response by closing, which is what ends the
    // copy loop below.
    out += "Connection: close\r\n\r\n";
    out += req.body;
    return out;
  }

  asio::awaitable<void> relay(tcp::socket client) {
    try {
      std::string buf;
      // Each client connection carries exactly one request.
      auto req = co_await read_request(client, buf);
      if (!req) co_return;
      {
        std::lock_guard lock(mutex);
        // Recorded before the target check, so refused requests still appear in requests().
        recorded.push_back(*req);
      }
      auto target = loopback_target(req->target);
      if (!target) {
        co_await write_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        co_return;
      }
      tcp::socket upstream(loop.io);
      co_await upstream.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), target->first), asio::use_awaitable);
      co_await write_all(upstream, forwarded(*req, target->second));
      char chunk[16384];
      for (;;) {
        // as_tuple reports end of stream as an error code instead of throwing; bytes from the read
        // are written before the code is checked.
        auto [ec, n] = co_await upstream.async_read_some(
            asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
        if (n > 0) co_await write_all(client, std::string_view(chunk, n));
        if (ec) break;
      }
    } catch (const std::exception&) {
      // Either side went away: end the relay.
    }
    asio::error_code ignored;
    // Only shuts down here; the socket itself closes when this coroutine's frame is destroyed.
    client.shutdown(tcp::socket::shutdown_both, ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await loop.acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(loop.io, relay(std::move(sock)), asio::detached);
    }
  }
};

FakeHttpProxy::FakeHttpProxy() : state_(std::make_shared<State>()) {
  state_->loop.listen();
  asio::co_spawn(state_->loop.io, state_->accept_loop(), asio::detached);
  state_->loop.start();
}

FakeHttpProxy::~FakeHttpProxy() { state_->loop.stop(); }

std::uint16_t FakeHttpProxy::port() const { return state_->loop.port(); }

std::string FakeHttpProxy::url() const { return fmt::format("http://127.0.0.1:{}", port()); }

std::vector<RecordedRequest> FakeHttpProxy::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded;
}

std::size_t FakeHttpProxy::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->recorded.size();
}

}  // namespace vellmark::testing
