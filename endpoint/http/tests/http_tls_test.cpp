/*
 * Runs the HTTP client against a local HTTPS server with a self-signed certificate. Under the
 * client's default trust the handshake fails with a Tls error, and it succeeds once that
 * certificate is supplied through test_ca_bundle_pem. The server runs its own io_context on its
 * own thread, while each request runs on a fresh io_context in the test thread.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "endpoint/http/client.h"
#include "testing/run_program.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::http {
namespace {

using asio::ip::tcp;

// An HTTPS server on 127.0.0.1 with a self-signed certificate for that
// address, made by the openssl tool; it answers every request with "ok".
class TlsServer {
 public:
  explicit TlsServer(const std::filesystem::path& dir) : tls_(asio::ssl::context::tls_server) {
    cert_ = dir / "cert.pem";
    const auto key = dir / "key.pem";
    const testing::ProgramRun made = testing::run_program(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key.string(),
         "-out", cert_.string()});
    if (made.exit_status != 0) throw std::runtime_error("openssl req failed: " + made.err);
    tls_.use_certificate_chain_file(cert_.string());
    tls_.use_private_key_file(key.string(), asio::ssl::context::pem);
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port; url() reads it back from the bound endpoint.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    // The accept loop is spawned before the thread starts, so io_.run() has work and does not
    // return at once.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    // Posting the stop runs io_.stop() on the server thread, and the join makes sure no handler
    // touches members once the destructor ends.
    asio::post(io_, [this] { io_.stop(); });
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
  std::string certificate_pem() const {
    std::ifstream in(cert_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  asio::awaitable<void> serve(tcp::socket sock) {
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), tls_);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string buf;
      // Only the header terminator is awaited; any request body is left unread, which suffices for
      // the GET sent here.
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      co_await asio::async_write(
          stream, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")),
          asio::use_awaitable);
    } catch (const std::exception&) {
      // A client that refused the certificate: nothing to answer.
    }
  }
  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket sock = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  std::filesystem::path cert_;
  asio::ssl::context tls_;
  // io_ must be declared before acceptor_, which is built from it in its member initializer.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

SendResult send_once(const std::string& url, ClientOptions options) {
  asio::io_context io;
  Client client(io.get_executor(), std::move(options));
  std::optional<SendResult> out;
  // The handler ignores the exception pointer and stores whatever result it gets; io.run() returns
  // only after the send and its handler have finished.
  asio::co_spawn(io, client.send(Request{"GET", url}), [&](std::exception_ptr, SendResult r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}

TEST(HttpTls, OnlyTheTrustedRootsAreAccepted) {
  vellmark::testing::ScopedTestEnv env;
  TlsServer server(env.root());

  // The built-in roots do not know this certificate.
  auto refused = send_once(server.url(), ClientOptions{.timeout = std::chrono::seconds(10)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpErrorKind::Tls) << refused.error().message;

  auto trusted = send_once(server.url(), ClientOptions{.timeout = std::chrono::seconds(10),
                                                       .test_ca_bundle_pem = server.certificate_pem()});
  ASSERT_TRUE(trusted) << trusted.error().message;
  EXPECT_EQ(trusted->status, 200);
  EXPECT_EQ(trusted->body, "ok");
}

}  // namespace
}  // namespace vellmark::endpoint::http
