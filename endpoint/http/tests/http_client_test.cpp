/*
 * Tests the asynchronous HTTP client end to end against in-process fake servers and a fake proxy,
 * one behaviour per test. Most tests go through the fixture, which builds a fresh client for each
 * send and drives it to completion on the fixture's io_context, so each exchange reads the
 * environment anew. Tests of concurrency, cancellation and teardown build their own clients and
 * contexts and spawn sends directly. They then check what the server saw: requests and accepted
 * and closed connections. The last socket test churns descriptors on other threads to catch a
 * client touching a socket it no longer owns.
 */
#include "endpoint/http/client.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <fcntl.h>
#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <sstream>

#include <fmt/format.h>

#include "endpoint/http/ca_bundle.h"
#include "testing/fake_http_server.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpProxy;
using testing::FakeHttpServer;
using testing::Reply;

// Runs one coroutine to completion on a fresh io_context.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  // Filled only when the coroutine ended without an exception.
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out = std::move(v);
  });
  // run() returns once the spawned coroutine and all other work are done; restart() is needed
  // before the same context can run the test's next exchange.
  io.run();
  io.restart();
  // A coroutine that threw, including one cancelled with operation_aborted, rethrows here in the
  // test's thread.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

class HttpClientTest : public ::testing::Test {
 protected:
  // A new client per call reads the proxy variables as set at that moment, which the proxy test
  // relies on.
  SendResult send(Request r, ClientOptions options = {}) {
    Client client(io.get_executor(), std::move(options));
    return run(io, client.send(std::move(r)));
  }
  // The three braces fill headers, body and skip_body_for; skip_every_body and resend_on_redirect
  // keep their false defaults.
  static Request get(std::string url) { return Request{"GET", std::move(url), {}, {}, {}}; }

  vellmark::testing::ScopedTestEnv env;
  FakeHttpServer server;
  // Declared last, so it is destroyed first, before the server and the environment it ran against.
  asio::io_context io;
};

TEST_F(HttpClientTest, RoundTripKeepsHeaderOrderCaseAndBody) {
  Reply reply = Reply::with(201, "created!");
  // Two headers that differ only in case must both come back, in order and not merged.
  reply.headers = {{"X-Reply", "a"}, {"x-multi", "1"}, {"X-Multi", "2"}};
  server.enqueue(reply);

  // The query keeps its %20 as written; the empty value and the value holding a tab are legal and
  // must pass through unchanged.
  Request req{"POST", server.url("/v1/items?x=1&y=%20"),
              {{"X-First", "1"}, {"authorization", "Bearer k"}, {"X-Empty", ""}, {"x-tab", "a\tb"}},
              "{\"k\":1}", {}};
  auto res = send(std::move(req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "created!");
  // The fake server's Content-Length is expected after the reply's own headers: arrival order,
  // names in the case they were sent.
  const std::vector<Header> reply_headers = {
      {"X-Reply", "a"}, {"x-multi", "1"}, {"X-Multi", "2"}, {"Content-Length", "8"}};
  EXPECT_EQ(res->headers, reply_headers);
  // Lookup ignores case and returns the first match, so "1" and not "2".
  EXPECT_EQ(res->header("X-MULTI"), "1");
  EXPECT_FALSE(res->header("absent"));

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/items?x=1&y=%20");
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  // The length of the seven-byte body, set by the client itself.
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  // No header of the client's own making beyond Host and Accept.
  EXPECT_EQ(seen[0].header_count("Expect"), 0u);
  EXPECT_EQ(seen[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(seen[0].header_count("User-Agent"), 0u);
  // Leaving out Host, Accept and Content-Length, what remains must be exactly the caller's headers
  // in the caller's order and case.
  std::vector<Header> ours;
  for (const auto& h : seen[0].headers) {
    if (h.first != "Host" && h.first != "Accept" && h.first != "Content-Length") ours.push_back(h);
  }
  const std::vector<Header> sent = {{"X-First", "1"}, {"authorization", "Bearer k"}, {"X-Empty", ""}, {"x-tab", "a\tb"}};
  EXPECT_EQ(ours, sent);
}

TEST_F(HttpClientTest, InterimHeadsAreDroppedAndValuesTrimmed) {
  Reply raw;
  // One raw stream: an interim 100 head, then the final 429 head with a padded value and a folded
  // continuation line, then a two-byte body.
  raw.raw =
      "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
      "HTTP/1.1 429 Too Many Requests\r\nRetry-After:   120  \r\nX-Fold: a\r\n  b\r\n"
      "Content-Length: 2\r\n\r\nno";
  server.enqueue(raw);
  auto res = send(get(server.url("/")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 429);
  // Blanks around the value are dropped: "   120  " becomes "120"; the folded line joins as "a b".
  EXPECT_EQ(res->header("Retry-After"), "120");
  EXPECT_EQ(res->header("X-Fold"), "a b");
  // Headers of the interim head must not leak into the final response.
  EXPECT_FALSE(res->header("X-Interim"));
  EXPECT_EQ(res->body, "no");
}

TEST_F(HttpClientTest, WholeRequestTimeOutCoversEveryPhase) {
  struct Case {
    const char* name;
    Reply reply;
    long status_seen;
    std::chrono::milliseconds timeout;  // long enough for a head that is sent at once
  };
  Reply stall = Reply::with(200, "never sent");
  stall.stall_after_head = true;
  // Twenty bytes at one a second take about 20 s against the 3 s bound below.
  Reply trickle = Reply::with(500, std::string(20, 'x'));
  trickle.trickle_bytes = 1;
  trickle.trickle_interval = 1s;  // every read is quick, the whole is not
  Reply late_head = Reply::with(200, "late");
  late_head.delay_before_head = 20s;
  // status_seen is 0 where the head never came and the head's status where only the body was slow;
  // 300 ms is enough where the head itself stalls.
  const Case cases[] = {
      {"silent server", Reply::never_answer(), 0, 300ms},
      {"late head", late_head, 0, 300ms},
      {"head then silence", stall, 200, 3s},
      {"trickled body", trickle, 500, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    // The exchange must last at least the bound, showing the bound and not the server ended it,
    // and stay well under the server's own delays.
    auto started = std::chrono::steady_clock::now();
    auto res = send(get(server.url("/slow")), ClientOptions{.timeout = c.timeout});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Timeout) << res.error().message;
    EXPECT_EQ(res.error().status, c.status_seen);
    EXPECT_GE(took, c.timeout);
    EXPECT_LT(took, 15s);  // well before the server would have finished
  }
}

TEST_F(HttpClientTest, InvalidRequestsFailBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Request request;
  };
  // Each case adds one header to an otherwise valid GET to the fake server.
  auto with_header = [&](std::string name, std::string value) {
    Request r = get(server.url("/x"));
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  // Values with CR, LF, NUL or DEL, names with a blank or colon or empty, a method with a blank,
  // and URLs without a scheme, with ftp or with a raw blank must all be refused.
  const Case cases[] = {
      {"line break in value", with_header("authorization", "Bearer k\r\nX-Injected: 1")},
      {"bare line feed", with_header("x-api-key", "k\nX: y")},
      {"NUL in value", with_header("x-api-key", std::string("k\0y", 3))},
      {"DEL in value", with_header("x-api-key", "k\x7f")},
      {"blank in name", with_header("X Bad", "v")},
      {"colon in name", with_header("X:Bad", "v")},
      {"empty name", with_header("", "v")},
      {"bad method", Request{"GE T", server.url("/x"), {}, {}, {}}},
      {"no scheme", get("127.0.0.1:" + std::to_string(server.port()) + "/v1")},
      {"other scheme", get("ftp://127.0.0.1:" + std::to_string(server.port()) + "/")},
      {"blank in URL", get(server.url("/a b"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = send(c.request);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::InvalidRequest) << res.error().message;
    // The error message must not echo the header value, here the bearer token of the first case.
    EXPECT_EQ(res.error().message.find("Bearer k"), std::string::npos);
  }
  // Checked once after all cases: not one of them opened a connection.
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, TransportFailuresAreNetworkErrors) {
  // A port with nothing listening.
  std::uint16_t closed_port;
  {
    // Binding port 0 lets the system pick a free port; closing the acceptor at the end of the
    // block leaves nothing listening there.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Network);
  // No head arrived, so no status is recorded.
  EXPECT_EQ(refused.error().status, 0);
  EXPECT_TRUE(refused.error().message.starts_with("error sending request: ")) << refused.error().message;

  Reply cut = Reply::with(500, std::string(100, 'e'));
  // The server sends the 500 head and 10 of the 100 body bytes, then closes, so the error carries
  // status 500.
  cut.body_bytes_then_close = 10;
  server.enqueue(cut);
  auto broken = send(get(server.url("/cut")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, HttpErrorKind::Network);
  EXPECT_EQ(broken.error().status, 500);

  server.enqueue(Reply::close_without_answer());
  auto nothing = send(get(server.url("/gone")));
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind, HttpErrorKind::Network);

  // A peer that speaks another protocol: the request went out, so this is
  // no "invalid request" (which promises that nothing was sent).
  Reply not_http;
  // A peer speaking another protocol answers with a line that is no HTTP status line, then closes.
  not_http.raw = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
  not_http.close_after = true;
  server.enqueue(not_http);
  auto other = send(get(server.url("/ssh")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, HttpErrorKind::Network) << other.error().message;
  EXPECT_TRUE(other.error().message.starts_with("error sending request: ")) << other.error().message;
  // Three requests reached the server: the cut body, the closed connection and the foreign
  // protocol; the refused connection never did.
  EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(HttpClientTest, BodyIsCapped) {
  Reply chunked;
  // Two chunks of 9 and 8 bytes, 17 in all, with no declared length, so the cap must be caught
  // while the body streams.
  chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n8\r\n12345678\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    Reply reply;
    bool fits;
  };
  // With a cap of 16: 16 bytes fit exactly, a declared 17 fails, and the chunked 9 plus 8 fails.
  const Case cases[] = {
      {"exactly the cap", Reply::with(200, std::string(16, 'a')), true},
      {"declared length above the cap", Reply::with(200, std::string(17, 'a')), false},
      {"chunked past the cap", chunked, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    auto res = send(get(server.url("/big")), ClientOptions{.max_body_bytes = 16});
    if (c.fits) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body.size(), 16u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, HttpErrorKind::BodyTooLarge) << res.error().message;
      // The head had arrived, so the error carries its status.
      EXPECT_EQ(res.error().status, 200);
    }
  }
}

TEST_F(HttpClientTest, HeadTooLargeSaysSo) {
  Reply one_line = Reply::with(200, "body");
  // 307200 bytes in one header line exceed the 102400-byte line limit named in the message.
  one_line.headers.emplace_back("X-Filler", std::string(300 * 1024, 'h'));
  Reply many_lines = Reply::with(200, "body");
  // Each of the 300 lines stays under the line limit, but together they pass 300 KiB, above the
  // 262144-byte total.
  for (int i = 0; i < 300; ++i) many_lines.headers.emplace_back(fmt::format("X-Filler-{}", i), std::string(1024, 'h'));
  // Both ways of growing the head must fail with the same text.
  for (const auto& [name, reply] : {std::pair{"one 300 KiB line", one_line}, {"300 lines of 1 KiB", many_lines}}) {
    SCOPED_TRACE(name);
    server.enqueue(reply);
    auto res = send(get(server.url("/head")));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, HttpErrorKind::Protocol);
    EXPECT_EQ(res.error().message,
              "invalid response: response head too large (the client takes 262144 bytes in all, 102400 in one line)");
  }
}

TEST_F(HttpClientTest, SkippedBodyEndsTheExchangeAtTheHead) {
  Reply limited = Reply::with(429, "never read");
  limited.headers.emplace_back("Retry-After", "7");
  // Were the body read, the exchange would hang until the 5 s bound and fail with Timeout; a
  // response here shows it ended at the head.
  limited.stall_after_head = true;
  server.enqueue(limited);
  Request r = get(server.url("/limited"));
  r.skip_body_for = {401, 429};
  auto res = send(std::move(r), ClientOptions{.timeout = 5s});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->header("Retry-After"), "7");
  EXPECT_EQ(res->body, "");
}

TEST_F(HttpClientTest, RedirectsStayOnTheirOrigin) {
  FakeHttpServer elsewhere;
  elsewhere.set_handler([](const testing::RecordedRequest&) { return Reply::with(200, "elsewhere"); });

  // Same origin: a POST answered with 302 is fetched again with GET and
  // without its body; a 307 resends the method and the body.
  server.enqueue(Reply::redirect(302, "/second"));
  // This Location is an absolute URL on the same origin; the 302's is a relative path.
  server.enqueue(Reply::redirect(307, server.url("/third")));
  server.enqueue(Reply::with(200, "done"));
  Request post{"POST", server.url("/first"), {{"Content-Type", "text/plain"}, {"X-Key", "k"}}, "payload", {}};
  auto res = send(std::move(post));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The 302 turned the POST into a GET and dropped the body and its Content-Type, but kept the
  // caller's other headers.
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/second");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_FALSE(seen[1].header("Content-Type"));
  EXPECT_EQ(seen[1].header("X-Key"), "k");
  EXPECT_EQ(seen[2].method, "GET");  // 307 keeps the method it was given

  struct Case {
    const char* name;
    std::string location;
  };
  const Case refused[] = {
      {"another port", elsewhere.url("/steal")},
      {"another host", "http://localhost:" + std::to_string(server.port()) + "/x"},
      {"another scheme", "https://127.0.0.1:" + std::to_string(server.port()) + "/x"},
      {"not http", "file:///etc/passwd"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    server.enqueue(Reply::redirect(301, c.location));
    auto r = send(Request{"POST", server.url("/alert"), {{"X-Key", "k"}}, "alert", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HttpErrorKind::Redirect) << r.error().message;
    // The redirect's status is recorded even though the head-only failure is no after_head() case.
    EXPECT_EQ(r.error().status, 301);
  }
  // No refused redirect reached the other server.
  EXPECT_EQ(elsewhere.request_count(), 0u);

  // A loop ends after ten redirects followed.
  const std::size_t before = server.request_count();
  // Every answer redirects again: the first request plus the default 10 redirects followed make 11
  // requests, and the eleventh redirect fails.
  server.set_handler([](const testing::RecordedRequest&) { return Reply::redirect(308, "/loop"); });
  auto loop = send(get(server.url("/loop")));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(server.request_count() - before, 11u);
}

// A delivery's redirect re-sends the request itself; a 303 would turn it
// into a GET the delivery never reaches, so it is refused.
TEST_F(HttpClientTest, ResendOnRedirectKeepsMethodBodyAndHeadersAndRefusesA303) {
  const auto delivery = [&](std::string path) {
    Request r{"POST", server.url(path), {{"Idempotency-Key", "k-1"}, {"Content-Type", "application/json"}},
              "{\"a\":1}", {}};
    r.resend_on_redirect = true;
    return r;
  };
  // All four statuses keep method, body and headers for such a request; each round sends exactly
  // two requests.
  for (const long status : {301L, 302L, 307L, 308L}) {
    SCOPED_TRACE(status);
    const std::size_t before = server.request_count();
    server.enqueue(Reply::redirect(static_cast<int>(status), "/moved"));
    server.enqueue(Reply::with(201));
    auto res = send(delivery("/alert"));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size() - before, 2u);
    const auto& again = seen.back();
    EXPECT_EQ(again.method, "POST");
    EXPECT_EQ(again.target, "/moved");
    EXPECT_EQ(again.body, "{\"a\":1}");
    EXPECT_EQ(again.header("Idempotency-Key"), "k-1");
    EXPECT_EQ(again.header("Content-Type"), "application/json");
  }

  const std::size_t before = server.request_count();
  server.enqueue(Reply::redirect(303, "/elsewhere"));
  auto see_other = send(delivery("/alert"));
  ASSERT_FALSE(see_other);
  EXPECT_EQ(see_other.error().kind, HttpErrorKind::Redirect);
  EXPECT_EQ(see_other.error().status, 303);
  // A Redirect error carries the 303 status but does not count as after the head.
  EXPECT_FALSE(see_other.error().after_head());
  // The 303 is not followed: only the first request reached the server.
  EXPECT_EQ(server.request_count() - before, 1u);

  // Without Location a 3xx is an answer like any other: the caller judges it.
  server.enqueue(Reply::with(300));
  auto choices = send(delivery("/alert"));
  ASSERT_TRUE(choices) << choices.error().message;
  EXPECT_EQ(choices->status, 300);
}

TEST_F(HttpClientTest, SkipEveryBodyEndsAtTheHeadWhateverTheBody) {
  Reply stalled = Reply::with(200, "never sent");
  stalled.stall_after_head = true;
  Reply cut = Reply::with(201, std::string(100, 'c'));
  cut.body_bytes_then_close = 10;
  // Each case would fail without skip_every_body: the stalled body times out at 2 s, the cut body
  // is a network error and 64 bytes exceed the 16-byte cap.
  const struct {
    const char* name;
    Reply reply;
  } cases[] = {
      {"head then silence", stalled},
      {"body cut short", cut},
      {"body over the cap", Reply::with(200, std::string(64, 'b'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    Request r{"POST", server.url("/alert"), {}, "x", {}};
    r.skip_every_body = true;
    auto res = send(std::move(r), ClientOptions{.timeout = 2s, .max_body_bytes = 16});
    ASSERT_TRUE(res) << res.error().message;
    // The response keeps the head's status but has an empty body.
    EXPECT_EQ(res->status, c.reply.status);
    EXPECT_EQ(res->body, "");
  }

  // An empty body ends the exchange normally: the connection is reused.
  Client client(io.get_executor());
  server.set_handler([](const testing::RecordedRequest&) { return Reply::with(204); });
  // Counting accepted connections from here: two exchanges through one client must open just one.
  const std::size_t connections = server.connections_accepted();
  for (int i = 0; i < 2; ++i) {
    Request r{"POST", server.url("/alert"), {}, "x", {}};
    r.skip_every_body = true;
    auto res = run(io, client.send(std::move(r)));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 204);
  }
  // One new connection for two exchanges shows the first ended cleanly and left its connection in
  // the pool.
  EXPECT_EQ(server.connections_accepted() - connections, 1u);
}

TEST_F(HttpClientTest, ProxyVariablesAreHonoured) {
  FakeHttpProxy proxy;
  server.set_handler([](const testing::RecordedRequest&) { return Reply::with(200, "origin"); });
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool via_proxy;
  };
  // Every request goes to the plain-http server, so only the http and all-scheme variables and the
  // exclusion lists decide the route.
  const std::string p = proxy.url();
  const Case cases[] = {
      {"upper-case HTTP_PROXY", {{"HTTP_PROXY", p.c_str()}}, true},
      {"lower-case http_proxy", {{"http_proxy", p.c_str()}}, true},
      {"ALL_PROXY", {{"ALL_PROXY", p.c_str()}}, true},
      {"HTTPS_PROXY is not for http", {{"HTTPS_PROXY", p.c_str()}}, false},
      {"NO_PROXY exempts the host", {{"HTTP_PROXY", p.c_str()}, {"NO_PROXY", "127.0.0.1"}}, false},
      {"no_proxy exempts the host", {{"http_proxy", p.c_str()}, {"no_proxy", "127.0.0.1"}}, false},
      {"REQUEST_METHOD disables HTTP_PROXY", {{"HTTP_PROXY", p.c_str()}, {"REQUEST_METHOD", "GET"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellmark::testing::ScopedTestEnv scoped;
    for (const auto& [name, value] : c.env) scoped.set(name, value);
    const std::size_t before = proxy.request_count();
    // send() builds its client after the variables are set, so each case's client reads them.
    auto res = send(get(server.url("/via")));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "origin");
    // Either way the answer comes from the origin; only the proxy's count tells whether it went
    // through the proxy.
    EXPECT_EQ(proxy.request_count() - before, c.via_proxy ? 1u : 0u);
  }
  // Through a forward proxy the request target is the whole URL, not just the path.
  EXPECT_EQ(proxy.requests().back().target, server.url("/via"));
}

TEST_F(HttpClientTest, ManyRequestsRunAtOnce) {
  // Each answer takes 3 s; one after another, eight would need 24 s and
  // overrun the 20 s bound of each.
  server.set_handler([](const testing::RecordedRequest& r) {
    Reply reply = Reply::with(200, "answer to " + r.target);
    reply.delay_before_head = 3s;
    return reply;
  });
  // One client, and all eight sends are spawned before run(), so they overlap.
  Client client(io.get_executor(), ClientOptions{.timeout = 20s});
  constexpr int kCount = 8;
  std::vector<SendResult> results;
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(io, client.send(get(server.url("/" + std::to_string(i)))),
                   [&](std::exception_ptr, SendResult r) { results.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kCount));
  std::set<std::string> bodies;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message;
    bodies.insert(r->body);
  }
  // Eight distinct bodies show each result belongs to its own request.
  EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kCount));
}

TEST_F(HttpClientTest, WorksOnAMultiThreadedContext) {
  server.set_handler([](const testing::RecordedRequest& r) { return Reply::with(200, r.target); });
  asio::io_context pool;
  // Sixteen sends share one client while four threads run the context below.
  Client client(pool.get_executor(), ClientOptions{.timeout = 10s});
  constexpr int kCount = 16;
  std::mutex mutex;
  std::set<std::string> bodies;
  for (int i = 0; i < kCount; ++i) {
    asio::co_spawn(pool, client.send(get(server.url("/" + std::to_string(i)))),
                   [&](std::exception_ptr, SendResult r) {
                     // Completion handlers can run on any of the pool's threads, so the set is
                     // guarded; an error message in place of a body makes the set comparison fail
                     // visibly.
                     std::lock_guard lock(mutex);
                     bodies.insert(r ? r->body : r.error().message);
                   });
  }
  std::vector<std::thread> threads;
  // Each thread's run() returns once all sixteen exchanges and their handlers are done.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { pool.run(); });
  for (auto& t : threads) t.join();
  std::set<std::string> expected;
  for (int i = 0; i < kCount; ++i) expected.insert("/" + std::to_string(i));
  EXPECT_EQ(bodies, expected);
}

// The waiting coroutine owns a copy of its client, as a task does: only the
// context's own end can let go of such a request.
asio::awaitable<void> send_holding_the_client(Client client, Request request) {
  (void)co_await client.send(std::move(request));
}

TEST_F(HttpClientTest, ContextGoingAwayLetsGoOfARequestStillInFlight) {
  server.enqueue(Reply::never_answer());
  {
    // The context exists only in this block; the client lives in the detached coroutine's frame.
    asio::io_context doomed;
    asio::co_spawn(doomed, send_holding_the_client(Client(doomed.get_executor()), get(server.url("/hang"))),
                   asio::detached);
    // Runs the context in 5 ms slices for up to 5 s until the request reaches the server, then
    // leaves it in flight.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (server.request_count() == 0 && std::chrono::steady_clock::now() < until) doomed.run_for(5ms);
    ASSERT_EQ(server.request_count(), 1u);
  }  // LeakSanitizer reports anything the context's end left behind
  // Destroying the context destroyed the coroutine and its client, which must have closed the
  // connection.
  EXPECT_TRUE(server.wait_for_closed_connections(1, 5s));
}

TEST_F(HttpClientTest, CancelledRequestLetsGoAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  server.enqueue(Reply::never_answer());
  // Ends once the server holds the request, so the request is abandoned
  // mid-exchange however slow the machine is.
  auto request_arrived = [&]() -> asio::awaitable<void> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (server.request_count() == 0) {
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  };
  auto race = [&]() -> asio::awaitable<int> {
    // The client lives in this coroutine's frame, so it is destroyed as soon as the race returns.
    Client client(co_await asio::this_coro::executor, ClientOptions{.timeout = 30s});
    // The big body shows that nothing of the abandoned request is touched
    // after the client is gone (AddressSanitizer watches).
    Request r{"POST", server.url("/hang"), {}, std::string(1 << 20, 'p'), {}};
    // The || operator waits for the first to finish and cancels the other; the server never
    // answers, so the poller wins with index 1.
    auto winner = co_await (client.send(std::move(r)) || request_arrived());
    co_return static_cast<int>(winner.index());
  };
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(io, race()), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // not the 30 s time-out
  // The server sees the client hang up.
  EXPECT_TRUE(server.wait_for_closed_connections(1, 5s));
}

TEST_F(HttpClientTest, CancelledWaitThrowsOperationAborted) {
  server.enqueue(Reply::never_answer());
  Client client(io.get_executor(), ClientOptions{.timeout = 30s});
  // The signal's slot is bound to the spawn's completion, so emitting it cancels the coroutine
  // running send().
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(io, client.send(get(server.url("/hang"))),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, SendResult) {
                   failure = e;
                   done = true;
                 }));
  while (server.request_count() == 0) io.run_for(5ms);
  // Emitted only once the server holds the request, so the cancellation lands mid-exchange.
  signal.emit(asio::cancellation_type::terminal);
  while (!done) io.run_one();
  // The handler got the exception; the result value it was passed is ignored.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // The abandoned request's connection was closed at once, not at the 30 s bound.
  EXPECT_TRUE(server.wait_for_closed_connections(1, 5s));
}

TEST_F(HttpClientTest, DroppingTheClientCancelsItsRequests) {
  server.enqueue(Reply::never_answer());
  std::optional<SendResult> result;
  {
    // This only copy goes out of scope with the request still in flight, so the request must end
    // with Cancelled.
    Client client(io.get_executor(), ClientOptions{.timeout = 30s});
    asio::co_spawn(io, client.send(get(server.url("/hang"))),
                   [&](std::exception_ptr, SendResult r) { result = std::move(r); });
    while (server.request_count() == 0) io.run_for(5ms);
  }
  // Running the context after the client is gone delivers the request's completion.
  io.run();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, HttpErrorKind::Cancelled);
  EXPECT_TRUE(server.wait_for_closed_connections(1, 5s));
}

// Waits up to `bound` for a byte written to one end of a fresh socket pair
// to wake a wait on the other end, registered with `executor`'s reactor.
bool neighbour_wakes(const asio::any_io_executor& executor, std::chrono::seconds bound) {
  // A connected pair of local stream sockets, both registered with the executor's reactor.
  asio::local::stream_protocol::socket ours(executor), theirs(executor);
  asio::local::connect_pair(ours, theirs);
  std::promise<void> woke;
  auto woken = woke.get_future();
  // The wait's handler runs on the context's threads; this function only writes the byte and
  // blocks on the future.
  ours.async_wait(asio::socket_base::wait_read, [&](asio::error_code) { woke.set_value(); });
  const char byte = 'x';
  asio::write(theirs, asio::buffer(&byte, 1));
  const bool in_time = woken.wait_for(bound) == std::future_status::ready;
  // A wait stuck past the bound counts as a neighbour whose registration was lost.
  if (!in_time) {
    ours.cancel();
    woken.wait();  // the handler refers to `woke`
  }
  return in_time;
}

// What each open descriptor of this process refers to.
std::multiset<std::string> open_descriptors() {
  // A multiset, since several descriptors can refer to the same thing; a failed read yields an
  // empty path instead of throwing.
  std::multiset<std::string> out;
  // Lists this process's descriptors through /proc, so the check needs Linux.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    out.insert(std::filesystem::read_symlink(entry.path(), ec).string());
  }
  return out;
}

// Requests abandoned at every stage, while other threads keep opening and
// closing descriptors (files, and sockets waited on in the same reactor):
// the numbers libcurl's sockets had are handed out again at once, and the
// client must never touch one of them after libcurl is done with it (that
// would drop another socket's registration, whose wait would then never
// end; ThreadSanitizer sees such a call as a race on the descriptor).
TEST(HttpClientSockets, AbandonedRequestsNeverTouchADescriptorTheyNoLongerOwn) {
  vellmark::testing::ScopedTestEnv env;
  FakeHttpServer server;
  // No request is ever answered, so each stays in flight until it is cancelled.
  server.set_handler([](const testing::RecordedRequest&) { return Reply::never_answer(); });
  asio::io_context pool;
  // The guard keeps the four runners inside run() while no request is pending.
  auto work = asio::make_work_guard(pool);
  std::vector<std::thread> runners;
  for (int i = 0; i < 4; ++i) runners.emplace_back([&] { pool.run(); });
  // Cancellation signals are not thread-safe: each request starts and is
  // cancelled on this strand.
  auto requests = asio::make_strand(pool);
  asio::steady_timer reactor_made(pool);  // the context's own descriptors come first
  // Taken once the context is set up, so the final comparison counts only what the client and the
  // test left open.
  const auto descriptors_before = open_descriptors();

  std::atomic<bool> churning = true;
  // neighbours_stuck counts waits that did not wake within 10 s; neighbour_waits gives the total
  // for the failure message.
  std::atomic<int> neighbours_stuck = 0, neighbour_waits = 0;
  std::vector<std::thread> churners;
  for (int i = 0; i < 3; ++i) {
    churners.emplace_back([&] {
      while (churning) {
        // Each neighbour socket pair may take descriptor numbers just freed by the client.
        if (!neighbour_wakes(pool.get_executor(), 10s)) ++neighbours_stuck;
        ++neighbour_waits;
        // Opening and closing a file recycles descriptor numbers without the reactor.
        const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (file >= 0) ::close(file);
      }
    });
  }

  // 20 rounds of 8 make 160 requests, each cancelled after a random 0 to 3000 µs, so cancellation
  // hits every stage of an exchange.
  constexpr int kRounds = 20, kPerRound = 8;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> cancel_after_us(0, 3000);
  {
    Client client(pool.get_executor(), ClientOptions{.timeout = 30s});
    for (int round = 0; round < kRounds; ++round) {
      // Signals and promises live for one round; the round waits for every request to end before
      // they go, since the handlers refer to them.
      std::vector<asio::cancellation_signal> signals(kPerRound);
      std::vector<std::promise<void>> ended(kPerRound);
      for (int i = 0; i < kPerRound; ++i) {
        asio::co_spawn(requests, client.send(Request{"GET", server.url("/hang"), {}, {}, {}}),
                       asio::bind_cancellation_slot(signals[i].slot(),
                                                    [&, i](std::exception_ptr, SendResult) { ended[i].set_value(); }));
      }
      for (int i = 0; i < kPerRound; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(cancel_after_us(random)));
        // The signal is emitted on the strand that started the request, never from this thread.
        asio::post(requests, [&signal = signals[i]] { signal.emit(asio::cancellation_type::terminal); });
      }
      // A request that never ends fails the test after 30 s instead of hanging it.
      for (auto& e : ended) ASSERT_EQ(e.get_future().wait_for(30s), std::future_status::ready);
    }
  }
  // Churning stops only after the client is gone, so descriptors freed by its teardown are churned
  // too.
  churning = false;
  for (auto& t : churners) t.join();
  EXPECT_EQ(neighbours_stuck.load(), 0) << "of " << neighbour_waits.load() << " waits";
  EXPECT_GT(server.connections_accepted(), 0u);

  // Every socket of the client is closed once it is gone.
  work.reset();
  for (auto& t : runners) t.join();
  // Every connection the server accepted must be closed.
  EXPECT_TRUE(server.wait_for_closed_connections(server.connections_accepted(), 10s));
  // The descriptor set matches the snapshot: nothing of the client remains open.
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

TEST(HttpCaBundle, IsTheBundleOfTheBuildMachine) {
  // The build machine's system bundle; the built-in roots must be a byte-for-byte copy of it.
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Checked first, so an empty built-in bundle fails on its own.
  EXPECT_TRUE(builtin_ca_bundle().starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(builtin_ca_bundle(), text.str());
}

}  // namespace
}  // namespace vellmark::endpoint::http
