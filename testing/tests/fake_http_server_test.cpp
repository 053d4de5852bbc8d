/*
 * Checks FakeHttpServer and FakeHttpProxy over raw loopback sockets. Queued replies are served
 * before the handler, requests are recorded in order with their headers as sent, chunked bodies
 * are joined, an empty script answers 404, and the proxy forwards only to a loopback origin.
 * RawClient keeps unread bytes in buf_ between reads.
 */
#include "testing/fake_http_server.h"

#include <asio.hpp>
#include <gtest/gtest.h>

namespace vellmark::testing {
namespace {

using asio::ip::tcp;

// A blocking client on a raw socket, so the server is checked without the
// HTTP client under test elsewhere.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : sock_(io_) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(std::string_view bytes) { asio::write(sock_, asio::buffer(bytes)); }
  // Reads one response whose body is framed by Content-Length.
  std::string read_response() {
    // head is the offset just past the blank line, so it covers the whole header block including
    // its terminator.
    std::size_t head = asio::read_until(sock_, asio::dynamic_buffer(buf_), "\r\n\r\n");
    std::string text = buf_.substr(0, head);
    auto pos = text.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the following \r. The match is
    // case-sensitive, and a missing header means an empty body.
    std::size_t length = pos == std::string::npos ? 0 : std::stoul(text.substr(pos + 16));
    if (buf_.size() < head + length) {
      // Reads only the bytes not yet buffered. For example, with head 40, length 4 and 42 bytes
      // buffered, it reads 2 more.
      asio::read(sock_, asio::dynamic_buffer(buf_), asio::transfer_exactly(head + length - buf_.size()));
    }
    std::string out = buf_.substr(0, head + length);
    buf_.erase(0, head + length);
    return out;
  }
  // Reads until the server closes the connection.
  std::string read_to_end() {
    asio::error_code ec;
    // The error-code form lets end of stream, the expected way this read stops, end it without
    // throwing.
    asio::read(sock_, asio::dynamic_buffer(buf_), ec);
    return std::exchange(buf_, {});
  }

 private:
  asio::io_context io_;
  tcp::socket sock_;
  std::string buf_;
};

TEST(FakeHttpServer, RecordsRequestsInOrderAndAnswersAsScripted) {
  FakeHttpServer server;
  Reply first = Reply::with(201, "made", "text/plain");
  first.headers.emplace_back("X-b", "2");
  first.headers.emplace_back("x-A", "1");
  // The queued reply answers the first request. Its headers come back in the order they were
  // added, after Content-Type and before Content-Length.
  server.enqueue(first);
  server.set_handler([](const RecordedRequest& r) { return Reply::with(200, "echo " + r.target); });

  RawClient client(server.port());
  client.send(
      "POST /v1/a?q=1 HTTP/1.1\r\nHost: x\r\nzeta: last-in-name\r\nAlpha:  padded \r\n"
      "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(client.read_response(),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nX-b: 2\r\nx-A: 1\r\n"
            "Content-Length: 4\r\n\r\nmade");
  // Same connection: the handler answers once the queue is empty.
  client.send("GET /second HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // 12 is the size of "echo /second".
  EXPECT_EQ(client.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\necho /second");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/a?q=1");
  // Names keep their case and order, and Alpha's value loses its surrounding spaces. header()
  // below finds it regardless of case.
  const std::vector<Header> expected = {
      {"Host", "x"}, {"zeta", "last-in-name"}, {"Alpha", "padded"}, {"Transfer-Encoding", "chunked"}};
  EXPECT_EQ(reqs[0].headers, expected);
  EXPECT_EQ(reqs[0].body, "abcde");
  EXPECT_EQ(reqs[0].header("ALPHA"), "padded");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST(FakeHttpServer, WithoutScriptAnswers404AndHonoursClose) {
  FakeHttpServer server;
  server.enqueue(Reply::close_without_answer());
  RawClient closing(server.port());
  closing.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(closing.read_to_end(), "");

  RawClient plain(server.port());
  plain.send("GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  // 9 is the size of "not found"; the server closes afterwards because the request asked for
  // Connection: close.
  EXPECT_EQ(plain.read_to_end(), "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
  EXPECT_TRUE(server.wait_for_closed_connections(2, std::chrono::seconds(5)));
}

TEST(FakeHttpProxy, ForwardsToLoopbackOriginAndRecordsUse) {
  FakeHttpServer origin;
  origin.enqueue(Reply::with(200, "from origin"));
  FakeHttpProxy proxy;

  RawClient client(proxy.port());
  client.send("POST " + origin.url("/p?x=1") +
              " HTTP/1.1\r\nHost: h\r\nProxy-Connection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi");
  std::string reply = client.read_to_end();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("from origin")) << reply;

  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].target, origin.url("/p?x=1"));
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/p?x=1");
  EXPECT_EQ(seen[0].body, "hi");
  // The origin sees the origin-form target without Proxy-Connection.
  EXPECT_FALSE(seen[0].header("Proxy-Connection"));

  RawClient elsewhere(proxy.port());
  elsewhere.send("GET http://192.0.2.1/ HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(elsewhere.read_to_end().starts_with("HTTP/1.1 502 "));
}

}  // namespace
}  // namespace vellmark::testing
