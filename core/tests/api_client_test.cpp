/*
 * Tests the signed control-plane API client against an in-process fake control plane. Each test
 * arranges key slots in a scoped state directory, builds an ApiClient from them and a base URL,
 * and then runs a request coroutine on the fixture's io_context until it ends. The cases cover
 * build failures and their order, endpoint-id and base-URL handling, the three signature headers
 * and the fake server's refusals of altered ones, time-outs, the reply size cap, the split of
 * failures before and after the response head, and the fake server's routing.
 */
#include "core/net/api_client.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>

#include "crypto/base64.h"
#include "endpoint/keys.h"
#include "testing/fake_control_plane.h"
#include "testing/test_env.h"

namespace vellmark::core::net::api {
namespace {

using namespace std::chrono_literals;
using endpoint::http::Header;
using endpoint::http::HttpErrorKind;
using endpoint::http::SendResult;
using testing::ControlPlaneRoute;
using testing::FakeControlPlane;
using testing::Reply;
namespace keys = endpoint::keys;
namespace ed25519 = crypto::ed25519;

constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
constexpr std::string_view kCertPem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// Current Unix seconds rounded down, to compare against the timestamp header.
std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())
      .time_since_epoch()
      .count();
}

// The fixture owns one generated signing key, the fake server and one io_context that every send
// reuses.
class ApiClientTest : public ::testing::Test {
 protected:
  // Writes the slots an enrollment leaves: certificate, key and id.
  void enroll() {
    ASSERT_TRUE(keys::write_slot(keys::kCertPem, kCertPem));
    // The private key slot holds the key as PKCS#8 PEM, the text that build parses.
    std::string pem = ed25519::signing_key_to_pkcs8_pem(key);
    ASSERT_TRUE(keys::write_slot(keys::kCertPrivate, pem));
    ASSERT_TRUE(keys::write_slot(keys::kEndpointId, kEndpointId));
  }

  Result<ApiClient> build(std::string_view base_url, ApiClientOptions options = {}) {
    return build_api_client(io.get_executor(), base_url, options);
  }

  ApiClient built(ApiClientOptions options = {}) {
    // The trailing "/" added here checks that the built client drops it again.
    auto client = build(cp.base_url() + "/", std::move(options));
    if (!client) ADD_FAILURE() << client.error().one_line();
    return std::move(client.value());
  }

  // Runs the send coroutine to completion on io. An exception from the coroutine is rethrown from
  // the handler. io.run returns once no work is left, and restart is needed before the next run.
  SendResult send(RequestBuilder builder) {
    std::optional<SendResult> out;
    asio::co_spawn(io, std::move(builder).send(), [&](std::exception_ptr e, SendResult r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    io.restart();
    return std::move(*out);
  }

  // A GET of the config route carrying `headers` in place of a signature.
  SendResult send_with(const ApiClient& client, const std::array<Header, 3>& headers) {
    // The request is built without sign_request, so its only auth headers are the ones passed in.
    auto builder = api_get(client.http, client.base_url + "/v1/endpoint/config");
    for (const auto& [name, value] : headers) builder.header(name, value);
    return send(std::move(builder));
  }

  testing::ScopedTestEnv env;
  ed25519::SigningKey key = ed25519::SigningKey::generate();
  FakeControlPlane cp;
  asio::io_context io;
};

// Each case starts from an emptied state directory and shows which check comes first. A missing
// certificate or key reads as not enrolled. A failed read or bad UTF-8 comes next, then PEM
// parsing, then the endpoint id. An unreadable certificate reports io even when the key slot is
// absent.
TEST_F(ApiClientTest, BuildFailuresInTheirOrder) {
  const std::string not_utf8 = "ok\xff";
  // A directory in place of a slot file makes reading that slot fail with an io error.
  const auto directory = [](std::string_view slot) {
    std::filesystem::create_directories(keys::slot_path(slot));
  };
  const auto write = [](std::string_view slot, std::string_view bytes) {
    ASSERT_TRUE(keys::write_slot(slot, bytes));
  };
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::string error;  // a message that ends in ": " is a prefix
  } cases[] = {
      {"nothing enrolled", [] {}, "endpoint not enrolled: no cert in keychain"},
      {"certificate only", [&] { write(keys::kCertPem, kCertPem); },
       "endpoint not enrolled: no cert in keychain"},
      {"private key only", [&] { write(keys::kCertPrivate, "x"); },
       "endpoint not enrolled: no cert in keychain"},
      {"certificate unreadable", [&] { directory(keys::kCertPem); }, "load client cert: io: "},
      {"private key unreadable",
       [&] {
         write(keys::kCertPem, kCertPem);
         directory(keys::kCertPrivate);
       },
       "load client cert: io: "},
      {"certificate not UTF-8",
       [&] {
         write(keys::kCertPem, not_utf8);
         write(keys::kCertPrivate, "x");
       },
       "load client cert: config: invalid utf-8 sequence of 1 bytes from index 2"},
      {"private key not UTF-8",
       [&] {
         write(keys::kCertPem, kCertPem);
         write(keys::kCertPrivate, not_utf8);
       },
       "load client cert: config: invalid utf-8 sequence of 1 bytes from index 2"},
      {"private key not PEM",
       [&] {
         write(keys::kCertPem, kCertPem);
         write(keys::kCertPrivate, "not a key");
       },
       "parse client cert Ed25519 private key: not a PEM text (no BEGIN line)"},
      {"private key of another kind",
       [&] {
         write(keys::kCertPem, kCertPem);
         std::string pem = ed25519::signing_key_to_pkcs8_pem(key);
         pem.replace(pem.find("PRIVATE KEY"), 11, "RSA PRIVATE KEY");
         write(keys::kCertPrivate, pem);
       },
       "parse client cert Ed25519 private key: PEM label is \"RSA PRIVATE KEY\", expected "
       "\"PRIVATE KEY\""},
      {"no endpoint id",
       [&] {
         write(keys::kCertPem, kCertPem);
         write(keys::kCertPrivate, ed25519::signing_key_to_pkcs8_pem(key));
       },
       "endpoint not enrolled: no endpoint_id in state store"},
      {"endpoint id not UTF-8",
       [&] {
         write(keys::kCertPem, kCertPem);
         write(keys::kCertPrivate, ed25519::signing_key_to_pkcs8_pem(key));
         write(keys::kEndpointId, not_utf8);
       },
       "load endpoint_id: config: invalid utf-8 sequence of 1 bytes from index 2"},
      {"endpoint id unreadable",
       [&] {
         write(keys::kCertPem, kCertPem);
         write(keys::kCertPrivate, ed25519::signing_key_to_pkcs8_pem(key));
         directory(keys::kEndpointId);
       },
       "load endpoint_id: io: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the state directory clears every slot written by the case before.
    std::filesystem::remove_all(env.state_dir());
    c.arrange();
    auto client = build("https://cp.example");
    ASSERT_FALSE(client.has_value());
    // Build failures carry their whole context in one message and have no causes.
    EXPECT_TRUE(client.error().causes().empty());
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(client.error().message().starts_with(c.error)) << client.error().message();
    } else {
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

TEST_F(ApiClientTest, EndpointIdAndBaseUrl) {
  enroll();
  const struct {
    std::optional<std::string> env_id;
    std::string base_url;
    std::string expected_id;
    std::string expected_base;
  } cases[] = {
      {std::nullopt, "https://h///", std::string(kEndpointId), "https://h"},
      {"not-a-uuid", "https://h", "not-a-uuid", "https://h"},
      {"", "https://h/api/", "", "https://h/api"},
      {"\xff\xfe", "http://127.0.0.1:9", std::string(kEndpointId), "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Setting nullopt removes the variable.
    env.set("VL_ENDPOINT_ID", c.env_id);
    auto client = build(c.base_url);
    ASSERT_TRUE(client.has_value()) << client.error().one_line();
    EXPECT_EQ(client->endpoint_id, c.expected_id);
    EXPECT_EQ(client->base_url, c.expected_base);
    // The signing key is the one written by enroll.
    EXPECT_EQ(client->signing_key.public_key(), key.public_key());
  }

  // A stored id is taken as it is, blanks and line end included.
  env.set("VL_ENDPOINT_ID", std::nullopt);
  ASSERT_TRUE(keys::write_slot(keys::kEndpointId, " id\n"));
  EXPECT_EQ(build("https://h")->endpoint_id, " id\n");
}

// For the stored id, a non-UUID override and an empty override, registers that id with the key at
// the fake server and posts a signed heartbeat that must be accepted.
TEST_F(ApiClientTest, SignedRequestsVerifyAtTheControlPlane) {
  enroll();
  for (const std::optional<std::string>& env_id :
       {std::optional<std::string>(), std::optional<std::string>("not-a-uuid"),
        std::optional<std::string>("")}) {
    env.set("VL_ENDPOINT_ID", env_id);
    const std::string id = env_id.value_or(std::string(kEndpointId));
    SCOPED_TRACE("endpoint id \"" + id + "\"");
    cp.add_endpoint(id, key.public_key());
    const ApiClient client = built();
    // The "/" added by built is gone, so the base equals the fake's own URL.
    EXPECT_EQ(client.base_url, cp.base_url());

    auto reply = send(sign_request(
        api_post(client.http, client.base_url + "/v1/endpoint/heartbeat")
            .header("X-Caller", "first")
            .body("application/json", R"({"health":"ok"})"),
        client));
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"current_config_version":0})");

    const auto seen = cp.accepted(ControlPlaneRoute::Heartbeat).back();
    EXPECT_EQ(seen.body, R"({"health":"ok"})");
    // The caller's headers first, then the three signature headers in order.
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) {
      // Only the caller's own and signature headers are kept, so transport headers such as Host
      // don't affect the order check.
      if (name.starts_with("X-") || name == "Content-Type") names.push_back(name);
    }
    const std::vector<std::string> expected = {"X-Caller", "Content-Type", "X-Vellmark-Endpoint-Id",
                                               "X-Vellmark-Timestamp", "X-Vellmark-Endpoint-Auth"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(seen.header("X-Vellmark-Endpoint-Id"), id);
    // The timestamp is the signing second; two seconds of slack allow for a slow run.
    EXPECT_LE(std::abs(std::stoll(*seen.header("X-Vellmark-Timestamp")) - now_seconds()), 2);
    // 88 base64 characters encode 64 bytes, the size of an Ed25519 signature: 22 groups of 4
    // characters for 3 bytes each.
    EXPECT_EQ(seen.header("X-Vellmark-Endpoint-Auth")->size(), 88u);
  }
  // None of the three requests was refused.
  EXPECT_EQ(cp.refused_count(), 0u);
}

TEST_F(ApiClientTest, TamperedStaleOrForeignSignaturesAreRefused) {
  enroll();
  cp.add_endpoint(std::string(kEndpointId), key.public_key());
  // A second id registered with the same key shows that the id is part of the signed text:
  // swapping ids fails as a bad signature, not as an unknown endpoint.
  cp.add_endpoint("other-endpoint", key.public_key());
  const ApiClient client = built();
  const auto stranger = ed25519::SigningKey::generate();

  const struct {
    std::string name;
    std::function<void(std::array<Header, 3>&)> tamper;
    std::string refusal;
  } cases[] = {
      {"untouched", [](auto&) {}, ""},
      {"stale", [&](auto& h) { h = signature_headers(client, now_seconds() - 3600); },
       "stale timestamp"},
      {"from the future", [&](auto& h) { h = signature_headers(client, now_seconds() + 3600); },
       "stale timestamp"},
      {"far past", [&](auto& h) { h = signature_headers(client, INT64_MIN); }, "stale timestamp"},
      {"timestamp changed", [](auto& h) { h[1].second = std::to_string(std::stoll(h[1].second) + 1); },
       "bad signature"},
      {"id of another endpoint", [](auto& h) { h[0].second = "other-endpoint"; }, "bad signature"},
      {"unknown id", [](auto& h) { h[0].second = "nobody"; }, "unknown endpoint"},
      {"another key",
       [&](auto& h) {
         // A correctly built message, id colon timestamp, signed by an unregistered key.
         h[2].second = crypto::base64::encode(stranger.sign(h[0].second + ":" + h[1].second));
       },
       "bad signature"},
      {"signature cut", [](auto& h) { h[2].second = h[2].second.substr(0, 84); }, "bad signature"},
      {"not base64", [](auto& h) { h[2].second[0] = '!'; }, "signature is not base64"},
      {"timestamp not a number", [](auto& h) { h[1].second += "x"; },
       "timestamp is not a decimal number"},
      {"no signature", [](auto& h) { h[2].first = "X-Other"; }, "missing signature header"},
  };
  // Each case sends fresh headers for the current second with one alteration. A refusal gives 401
  // with the reason as body and adds nothing to the accepted list.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = signature_headers(client, now_seconds());
    c.tamper(headers);
    const std::size_t before = cp.accepted(ControlPlaneRoute::Config).size();
    auto reply = send_with(client, headers);
    ASSERT_TRUE(reply.has_value()) << reply.error().message;
    if (c.refusal.empty()) {
      EXPECT_EQ(reply->status, 204);
      EXPECT_EQ(cp.accepted(ControlPlaneRoute::Config).size(), before + 1);
    } else {
      EXPECT_EQ(reply->status, 401);
      EXPECT_EQ(reply->body, c.refusal);
      EXPECT_EQ(cp.accepted(ControlPlaneRoute::Config).size(), before);
      EXPECT_EQ(cp.requests().back().refusal, c.refusal);
    }
  }
}

TEST_F(ApiClientTest, SignatureIsDeterministicPerSecond) {
  enroll();
  const ApiClient client = built();
  // Ed25519 signing is deterministic, so the same id and second give identical headers, and the
  // next second gives a new signature.
  EXPECT_EQ(signature_headers(client, 1765880000), signature_headers(client, 1765880000));
  EXPECT_NE(signature_headers(client, 1765880000)[2], signature_headers(client, 1765880001)[2]);

  // Before 1970 the time is rounded down and written with its sign.
  const auto early = signature_headers(client, -5);
  EXPECT_EQ(early[1].second, "-5");
  const auto signature = crypto::base64::decode(early[2].second).value();
  // The signed text is the id, a colon and the timestamp text.
  EXPECT_TRUE(ed25519::verify(key.public_key(), std::string(kEndpointId) + ":-5", signature));

  // Two requests signed by the clock in one second carry the same headers
  // (retried when the pair straddles a second).
  for (int attempt = 0; attempt < 5; ++attempt) {
    const auto a = sign_request(api_get(client.http, "http://x/"), client).request().headers;
    const auto b = sign_request(api_get(client.http, "http://x/"), client).request().headers;
    // A pair that straddles a second boundary is retried, up to five times.
    if (a[1] != b[1]) continue;
    EXPECT_EQ(a, b);
    return;
  }
  FAIL() << "no two signatures within one second";
}

TEST_F(ApiClientTest, EndpointIdWithControlCharactersIsNeverSent) {
  enroll();
  // A CR LF in the id is refused as InvalidRequest before anything reaches the fake server.
  env.set("VL_ENDPOINT_ID", "id\r\nX-Injected: 1");
  const ApiClient client = built();
  auto reply = send(sign_request(api_get(client.http, client.base_url + "/v1/endpoint/byok"), client));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::InvalidRequest);
  EXPECT_TRUE(cp.requests().empty());
}

TEST_F(ApiClientTest, WholeRequestTimeOutCoversASlowBody) {
  enroll();
  cp.add_endpoint(std::string(kEndpointId), key.public_key());
  // The head comes at once, the body would take 10 s: the 2 s cuts it short
  // however loaded the machine.
  const ApiClient client = built({.timeout = 2s});
  // 100 bytes at one byte per 100 ms take 10 s, so only a time-out covering the whole request, not
  // just the head, ends it at 2 s.
  Reply slow = Reply::with(200, std::string(100, 'x'));
  slow.trickle_bytes = 1;
  slow.trickle_interval = 100ms;
  cp.enqueue(ControlPlaneRoute::Heartbeat, slow);

  auto reply = send(sign_request(api_post(client.http, client.base_url + "/v1/endpoint/heartbeat")
                                     .body("application/json", "{}"),
                                 client));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpErrorKind::Timeout);
  EXPECT_EQ(reply.error().status, 200);  // the head had arrived
}

TEST_F(ApiClientTest, RepliesAboveTheCapFail) {
  enroll();
  cp.add_endpoint(std::string(kEndpointId), key.public_key());
  const ApiClient client = built();
  // Queued replies answer in order: exactly kMaxReplyBytes passes, and one byte more fails as
  // BodyTooLarge.
  cp.enqueue(ControlPlaneRoute::Config, Reply::with(200, std::string(kMaxReplyBytes, 'a')));
  cp.enqueue(ControlPlaneRoute::Config, Reply::with(200, std::string(kMaxReplyBytes + 1, 'a')));
  const std::string url = client.base_url + "/v1/endpoint/config?since_version=7";

  auto at_cap = send(sign_request(api_get(client.http, url), client));
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), kMaxReplyBytes);
  auto over = send(sign_request(api_get(client.http, url), client));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind, HttpErrorKind::BodyTooLarge);
  // The query string reaches the server unchanged.
  EXPECT_EQ(cp.accepted(ControlPlaneRoute::Config).back().target,
            "/v1/endpoint/config?since_version=7");
}

// A body that fails after the head belongs to the step reading it, not to
// the request: the split keeps the status and hands the failure over.
TEST_F(ApiClientTest, SendReplySplitsFailuresAtTheResponseHead) {
  enroll();
  cp.add_endpoint(std::string(kEndpointId), key.public_key());
  // The replies that stop coming end at a short time-out (long enough for a
  // head to arrive); every other is waited for as long as only a hang takes.
  const ApiClient patient = built({.timeout = 10s});
  const ApiClient impatient = built({.timeout = 2s});
  Reply cut = Reply::with(200, std::string(100, 'x'));
  // Ten of the 100 body bytes are sent before the connection closes, which gives a Network failure
  // after a 200 head.
  cut.body_bytes_then_close = 10;
  Reply stalled = Reply::with(200, "late");
  stalled.stall_after_head = true;
  const struct {
    std::string name;
    Reply reply;
    std::optional<HttpErrorKind> transport;  // the failure before the head
    long status;
    std::optional<HttpErrorKind> body;       // the failure after it
  } cases[] = {
      {"whole body", Reply::with(500, "oops"), std::nullopt, 500, std::nullopt},
      {"over the cap", Reply::with(200, std::string(kMaxReplyBytes + 1, 'a')), std::nullopt, 200,
       HttpErrorKind::BodyTooLarge},
      {"cut short", cut, std::nullopt, 200, HttpErrorKind::Network},
      {"head then silence", stalled, std::nullopt, 200, HttpErrorKind::Timeout},
      {"closed before the head", Reply::close_without_answer(), HttpErrorKind::Network, 0, std::nullopt},
      {"reset before the head", Reply::reset(), HttpErrorKind::Network, 0, std::nullopt},
      {"never answered", Reply::never_answer(), HttpErrorKind::Timeout, 0, std::nullopt},
      {"303 to a GET", Reply::redirect(303, "/v1/endpoint/heartbeat"), HttpErrorKind::Redirect, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cp.enqueue(ControlPlaneRoute::Heartbeat, c.reply);
    // Only replies that never finish go to the 2 s client; every other reply gets 10 s, so a slow
    // machine can't turn them into time-outs.
    const bool stops = c.reply.stall_after_head || c.reply.kind == Reply::Kind::NeverAnswer;
    const ApiClient& client = stops ? impatient : patient;
    std::optional<std::expected<ApiReply, endpoint::http::HttpError>> out;
    auto builder = sign_request(
        api_post(client.http, client.base_url + "/v1/endpoint/heartbeat").body("application/json", "{}"), client);
    asio::co_spawn(io, std::move(builder).send_reply(), [&](std::exception_ptr e, auto r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    io.restart();
    ASSERT_TRUE(out);
    // A failure before the head fails the whole result, and there is no status to check.
    if (c.transport) {
      ASSERT_FALSE(out->has_value());
      EXPECT_EQ((*out).error().kind, *c.transport) << (*out).error().message;
      continue;
    }
    // Once the head has arrived the status is kept, and the body result fails or succeeds on its
    // own.
    ASSERT_TRUE(out->has_value()) << (*out).error().message;
    EXPECT_EQ((*out)->status, c.status);
    if (c.body) {
      ASSERT_FALSE((*out)->body.has_value());
      EXPECT_EQ((*out)->body.error().kind, *c.body) << (*out)->body.error().message;
    } else {
      ASSERT_TRUE((*out)->body.has_value());
      // Only the 500 case reaches here, so an error status is not a failure at this level.
      EXPECT_EQ(*(*out)->body, "oops");
    }
  }
}

TEST_F(ApiClientTest, ControlPlaneRoutesAnswerAsScripted) {
  enroll();
  cp.add_endpoint(std::string(kEndpointId), key.public_key());
  const ApiClient client = built();
  cp.enqueue(ControlPlaneRoute::Config, Reply::with(200, "first"));
  cp.enqueue(ControlPlaneRoute::Config, Reply::with(200, "second"));
  // The two queued replies answer before the handler. The handler runs before its own request
  // joins the accepted list, so the third call reports 2.
  cp.set_handler(ControlPlaneRoute::Config, [&](const testing::RecordedRequest& r) {
    return Reply::with(200, "handled " + r.target + " after " +
                                std::to_string(cp.accepted(ControlPlaneRoute::Config).size()));
  });
  auto signed_get = [&](std::string_view path) {
    return send(sign_request(api_get(client.http, client.base_url + std::string(path)), client));
  };
  const auto body_of = [](const SendResult& r) { return r ? r->body : r.error().message; };
  EXPECT_EQ(body_of(signed_get("/v1/endpoint/config")), "first");
  EXPECT_EQ(body_of(signed_get("/v1/endpoint/config")), "second");
  EXPECT_EQ(body_of(signed_get("/v1/endpoint/config?since_version=3")),
            "handled /v1/endpoint/config?since_version=3 after 2");
  EXPECT_EQ(signed_get("/v1/endpoint/byok")->status, 204);
  EXPECT_EQ(signed_get("/v1/endpoint/family-key")->status, 204);
  // A GET on the heartbeat route is refused with 405, and an unknown path gets 404.
  EXPECT_EQ(signed_get("/v1/endpoint/heartbeat")->status, 405);
  EXPECT_EQ(signed_get("/v1/endpoint/other")->status, 404);

  // Enrollment is unsigned: it reaches its route without the headers.
  cp.enqueue(ControlPlaneRoute::Enroll, Reply::with(200, "{}", "application/json"));
  auto enrolled = send(api_post(client.http, client.base_url + "/v1/endpoint/enroll")
                           .body("application/json", "{}"));
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error().message;
  EXPECT_EQ(enrolled->status, 200);
  EXPECT_EQ(cp.accepted(ControlPlaneRoute::Enroll).size(), 1u);

  const auto log = cp.requests();
  // Eight requests in total: three to config, then byok, family-key, heartbeat (index 5), the
  // unknown path (index 6) and enroll. Only the 405 counts as refused; the 404 has no route.
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[5].refusal, "method not allowed");
  EXPECT_FALSE(log[6].route.has_value());
  EXPECT_EQ(cp.refused_count(), 1u);
}

// VL_CONTROL_PLANE is used as it is, trailing slash included; when it is unset or not valid UTF-8,
// the built-in default is used.
TEST(ControlPlaneBaseUrl, EnvironmentOrBuiltInDefault) {
  testing::ScopedTestEnv env;
  EXPECT_EQ(control_plane_base_url(), default_control_plane_url());
  EXPECT_TRUE(default_control_plane_url().starts_with("https://"));
  env.set("VL_CONTROL_PLANE", "http://127.0.0.1:8080/");
  EXPECT_EQ(control_plane_base_url(), "http://127.0.0.1:8080/");
  env.set("VL_CONTROL_PLANE", "\xff");
  EXPECT_EQ(control_plane_base_url(), default_control_plane_url());
}

}  // namespace
}  // namespace vellmark::core::net::api
