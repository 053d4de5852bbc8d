/*
 * Drives the four HTTP providers against a local fake server. Each test queues Replies or installs
 * a handler, builds a provider aimed at the server's base URL, and runs analyze on the fixture's
 * io_context. It then checks the result, the LlmError, or what the server recorded. Coverage spans
 * request targets, headers and bodies, status-to-error mapping, time-outs, cancellation, calls
 * overlapping across threads, and masking the key in error texts and judgments. Separate tests
 * cover build_provider's vendor choice and exchange::redact directly.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "endpoint/llm/bodies.h"
#include "endpoint/llm/exchange.h"
#include "endpoint/llm/providers.h"
#include "endpoint/prompt.h"
#include "testing/fake_http_server.h"
#include "testing/fake_llm.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::llm {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::Reply;
namespace fake = testing::fake_llm;
using namespace std::chrono_literals;

// kVendors order fixes the order of requests the server records in
// RequestsGoWhereEachVendorExpects.
enum class Vendor { OpenAi, Compatible, Anthropic, Gemini };
constexpr Vendor kVendors[] = {Vendor::OpenAi, Vendor::Compatible, Vendor::Anthropic, Vendor::Gemini};

// Used in traces and failure messages; "?" covers values outside the four enumerators.
const char* name(Vendor v) {
  switch (v) {
    case Vendor::OpenAi: return "openai";
    case Vendor::Compatible: return "openai_compatible";
    case Vendor::Anthropic: return "anthropic";
    case Vendor::Gemini: return "gemini";
  }
  return "?";
}

// A success reply of the vendor's own shape carrying `judgment`.
Reply success_reply(Vendor v, const json& judgment) {
  // Every vendor reports 11 input and 7 output tokens, which SuccessYieldsJudgmentTokensAndLatency
  // checks. The OpenAI-shaped and Gemini replies carry the judgment as dumped text, while
  // Anthropic's carries it as a tool object.
  switch (v) {
    case Vendor::OpenAi:
    case Vendor::Compatible: return fake::openai_reply(judgment.dump(), fake::Usage{11, 7});
    case Vendor::Anthropic: return fake::anthropic_tool_reply(judgment, fake::Usage{11, 7});
    case Vendor::Gemini: return fake::gemini_reply(judgment.dump(), fake::Usage{11, 7});
  }
  return {};
}

// Builds providers on one io_context and one FakeHttpServer shared by a test's calls.
class Providers : public ::testing::Test {
 protected:
  std::unique_ptr<HttpProvider> make(Vendor v, std::string key = "test-key",
                                     std::chrono::milliseconds timeout = 5s, std::string base = {}) {
    // An empty base means this fixture's server. The compatible provider takes a base already
    // holding "/v1" and a different argument order: model, endpoint, key.
    if (base.empty()) base = server.base_url();
    ProviderOptions options;
    options.timeout = timeout;
    const auto ex = io.get_executor();
    switch (v) {
      case Vendor::OpenAi: return std::make_unique<OpenAiProvider>(key, "gpt-x", base, ex, options);
      case Vendor::Compatible:
        return std::make_unique<OpenAiCompatibleProvider>("local-x", base + "/v1", key, ex, options);
      case Vendor::Anthropic: return std::make_unique<AnthropicProvider>(key, "claude-x", base, ex, options);
      case Vendor::Gemini: return std::make_unique<GeminiProvider>(key, "gemini-x", base, ex, options);
    }
    return nullptr;
  }

  // The completion handler rethrows, so an exception from analyze fails the test instead of
  // leaving out empty. run returns once no work is left; restart is needed, or the next run on the
  // stopped io would return at once.
  AnalysisResult analyze(const LlmProvider& provider) {
    std::optional<AnalysisResult> out;
    asio::co_spawn(io, provider.analyze(request), [&](std::exception_ptr e, AnalysisResult r) {
      if (e) std::rethrow_exception(e);
      out = std::move(r);
    });
    io.run();
    io.restart();
    return std::move(*out);
  }

  // Queues the reply first, then analyzes with a fresh provider for v.
  AnalysisResult analyze(Vendor v, Reply reply) {
    server.enqueue(std::move(reply));
    return analyze(*make(v));
  }

  // Members initialize in declaration order, so ids must precede schema, and schema and png must
  // precede request.
  const std::vector<std::string> ids{"gambling", "violence"};
  const json schema = prompt::response_schema(ids);
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  AnalysisRequest request{schema, png, prompt::SYSTEM_PROMPT, "user text"};
  // Declared before io and server, so it is destroyed after both.
  testing::ScopedTestEnv env;  // no proxy variables reach the clients
  asio::io_context io;
  FakeHttpServer server;
};

// A 5 s limit matches the default time-out given by make.
TEST_F(Providers, SuccessYieldsJudgmentTokensAndLatency) {
  for (const Vendor v : kVendors) {
    SCOPED_TRACE(name(v));
    const auto r = analyze(v, success_reply(v, fake::sample_judgment()));
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->judgment, fake::sample_judgment());
    EXPECT_EQ(r->input_tokens, 11u);
    EXPECT_EQ(r->output_tokens, 7u);
    EXPECT_LT(r->latency_ms, 5000u);
  }
}

// With the head held back 120 ms, latency of at least 120 ms shows the clock starts before the
// request is sent.
TEST_F(Providers, LatencyCoversTheWholeExchange) {
  Reply slow = success_reply(Vendor::Anthropic, json::object());
  slow.delay_before_head = 120ms;
  const auto r = analyze(Vendor::Anthropic, slow);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_GE(r->latency_ms, 120u);
}

// One reply is queued per vendor, and requests are recorded in call order: OpenAI, compatible,
// Anthropic, Gemini. Bodies must match the bodies:: builders byte for byte. Anthropic carries the
// key in x-api-key, Gemini in the query string, and neither sends authorization.
TEST_F(Providers, RequestsGoWhereEachVendorExpects) {
  for (const Vendor v : kVendors) server.enqueue(success_reply(v, json::object()));
  for (const Vendor v : kVendors) ASSERT_TRUE(analyze(*make(v)).has_value()) << name(v);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  const auto& openai = seen[0];
  EXPECT_EQ(openai.method, "POST");
  EXPECT_EQ(openai.target, "/v1/chat/completions");
  EXPECT_EQ(openai.header("authorization"), "Bearer test-key");
  EXPECT_EQ(openai.header("content-type"), "application/json");
  EXPECT_EQ(openai.body, bodies::openai_request(request, "gpt-x"));
  EXPECT_EQ(seen[1].target, "/v1/chat/completions");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer test-key");
  EXPECT_EQ(seen[1].body, bodies::openai_request(request, "local-x"));
  const auto& anthropic = seen[2];
  EXPECT_EQ(anthropic.target, "/v1/messages");
  EXPECT_EQ(anthropic.header("x-api-key"), "test-key");
  EXPECT_EQ(anthropic.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(anthropic.header("content-type"), "application/json");
  EXPECT_EQ(anthropic.header_count("authorization"), 0u);
  EXPECT_EQ(anthropic.body, bodies::anthropic_request(request, "claude-x"));
  const auto& gemini = seen[3];
  EXPECT_EQ(gemini.target, "/v1beta/models/gemini-x:generateContent?key=test-key");
  EXPECT_EQ(gemini.header_count("authorization"), 0u);
  EXPECT_EQ(gemini.header_count("x-api-key"), 0u);
  EXPECT_EQ(gemini.header("content-type"), "application/json");
  EXPECT_EQ(gemini.body, bodies::gemini_request(request));
}

// "/v1///" joins to "/v1/chat/completions", and an empty key counts as no key, so no authorization
// header is sent.
TEST_F(Providers, CompatibleEndpointJoinsOneSlashAndSendsNoEmptyKey) {
  server.enqueue(success_reply(Vendor::Compatible, json::object()));
  const OpenAiCompatibleProvider provider("m", server.base_url() + "/v1///", std::string(), io.get_executor());
  EXPECT_FALSE(provider.has_key());
  ASSERT_TRUE(analyze(provider).has_value());
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].header_count("authorization"), 0u);
}

// Key and model are percent-encoded, so '/', '?', '&', '=' and '#' stay inside their own URL parts
// instead of adding path segments, parameters or a fragment.
TEST_F(Providers, GeminiKeyAndModelCannotChangeTheUrl) {
  server.enqueue(success_reply(Vendor::Gemini, json::object()));
  const GeminiProvider provider("k&alt=sse#x", "a/b?c", server.base_url(), io.get_executor());
  ASSERT_TRUE(analyze(provider).has_value());
  EXPECT_EQ(server.requests().at(0).target, "/v1beta/models/a%2Fb%3Fc:generateContent?key=k%26alt%3Dsse%23x");
}

// The expected error per vendor family; the test chooses the column by vendor.
struct StatusCase {
  const char* what;
  Reply reply;
  LlmError openai;  // also the compatible provider's
  LlmError anthropic;
  LlmError gemini;
};

TEST_F(Providers, StatusMapping) {
  const std::string big(10000, 'e');
  // 10 of 100 body bytes then a close leaves the body unreadable, so the provider error text is
  // empty.
  Reply cut = Reply::with(500, std::string(100, 'x'));
  cut.body_bytes_then_close = 10;
  Reply forbidden = fake::openai_error(403, "unsupported_country", "nope");
  const std::string forbidden_body = forbidden.body;
  // With stall_after_head, the 401 and 429 cases pass only if they are classified from the head
  // alone, without waiting for a body.
  Reply stalled_401 = Reply::with(401, "x");
  stalled_401.stall_after_head = true;
  Reply stalled_429 = fake::rate_limited("7");
  stalled_429.stall_after_head = true;
  // 403 is a provider error carrying the body for OpenAI-shaped and Anthropic, but auth_failed for
  // Gemini. A Retry-After date falls back to 30. Invalid UTF-8 comes back replaced rather than
  // dropped, and a 10000-byte body is cut to 4096. An empty object fails with each vendor's own
  // message.
  const StatusCase cases[] = {
      {"401", fake::anthropic_error(401, "authentication_error", "bad key"), LlmError::auth_failed(),
       LlmError::auth_failed(), LlmError::auth_failed()},
      {"401 whose body never comes", stalled_401, LlmError::auth_failed(), LlmError::auth_failed(),
       LlmError::auth_failed()},
      {"403", forbidden, LlmError::provider(403, forbidden_body), LlmError::provider(403, forbidden_body),
       LlmError::auth_failed()},
      {"429 without retry-after", fake::rate_limited(std::nullopt), LlmError::rate_limited(30),
       LlmError::rate_limited(30), LlmError::rate_limited(30)},
      {"429 with 120", fake::rate_limited("120"), LlmError::rate_limited(120), LlmError::rate_limited(120),
       LlmError::rate_limited(120)},
      {"429 with a date", fake::rate_limited("Wed, 21 Oct 2015 07:28:00 GMT"), LlmError::rate_limited(30),
       LlmError::rate_limited(30), LlmError::rate_limited(30)},
      {"429 whose body never comes", stalled_429, LlmError::rate_limited(7), LlmError::rate_limited(7),
       LlmError::rate_limited(7)},
      {"404", Reply::with(404, "no such model"), LlmError::provider(404, "no such model"),
       LlmError::provider(404, "no such model"), LlmError::provider(404, "no such model")},
      {"500 cut short", cut, LlmError::provider(500, ""), LlmError::provider(500, ""), LlmError::provider(500, "")},
      {"529 invalid UTF-8", Reply::with(529, "a\xFFz"), LlmError::provider(529, "a\xEF\xBF\xBDz"),
       LlmError::provider(529, "a\xEF\xBF\xBDz"), LlmError::provider(529, "a\xEF\xBF\xBDz")},
      {"503 long body", Reply::with(503, big), LlmError::provider(503, big.substr(0, 4096)),
       LlmError::provider(503, big.substr(0, 4096)), LlmError::provider(503, big.substr(0, 4096))},
      {"200 empty object", Reply::with(200, "{}"), LlmError::invalid_response("no content"),
       LlmError::invalid_response("no content array"), LlmError::invalid_response("no candidate text")},
  };
  for (const auto& c : cases) {
    for (const Vendor v : kVendors) {
      SCOPED_TRACE(std::string(c.what) + " / " + name(v));
      // Each vendor gets its own copy of the case's reply and a fresh provider.
      const auto r = analyze(v, c.reply);
      ASSERT_FALSE(r.has_value());
      const LlmError& want = v == Vendor::Anthropic ? c.anthropic : v == Vendor::Gemini ? c.gemini : c.openai;
      EXPECT_EQ(r.error(), want) << r.error().display();
    }
  }
}

// Bodies of a 200 reply that cannot be read must all give InvalidResponse: text that is not JSON,
// nesting past the limit while under the 8 MiB size cap, one byte over the cap, a cut-short body,
// and a body trickling 100 bytes a second. The last needs over 20 s but meets a 2 s time-out. Only
// OpenAI and Gemini run; Gemini puts the key in its URL, so the key check covers a URL reaching
// the text.
TEST_F(Providers, UnreadableSuccessBodiesAreInvalidResponses) {
  Reply slow_body = Reply::with(200, std::string(2000, ' ') + "{}");
  slow_body.trickle_bytes = 100;
  slow_body.trickle_interval = 1s;
  Reply cut = Reply::with(200, std::string(100, ' '));
  cut.body_bytes_then_close = 10;
  const std::pair<Reply, std::chrono::milliseconds> cases[] = {
      {Reply::with(200, "not json"), 5s},
      {Reply::with(200, std::string(8 * 1024 * 1024 - 1, '[')), 5s},  // deep nesting, under the size cap
      {Reply::with(200, std::string(8 * 1024 * 1024 + 1, ' ')), 5s},  // over the size cap
      {cut, 5s},
      {slow_body, 2s},  // the time-out strikes while the body trickles in (for 20 s)
  };
  for (const Vendor v : {Vendor::OpenAi, Vendor::Gemini}) {
    for (const auto& [reply, timeout] : cases) {
      server.enqueue(reply);
      const auto started = std::chrono::steady_clock::now();
      const auto r = analyze(*make(v, "SECRETKEY123", timeout));
      // Ten seconds of slack over the time-out shows none of the cases waits for the whole
      // trickle.
      EXPECT_LT(std::chrono::steady_clock::now() - started, timeout + 10s);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, LlmError::Kind::InvalidResponse) << r.error().display();
      EXPECT_EQ(r.error().text.find("SECRETKEY123"), std::string::npos) << r.error().text;
    }
  }
}

// With a 150 ms time-out, both a server that never answers and a head delayed 20 s end as Timeout.
// The 140 ms floor leaves a little slack below the limit.
TEST_F(Providers, SilentOrSlowServersTimeOut) {
  Reply late = success_reply(Vendor::OpenAi, json::object());
  late.delay_before_head = 20s;
  for (const Vendor v : kVendors) {
    for (const Reply& reply : {Reply::never_answer(), late}) {
      SCOPED_TRACE(name(v));
      server.enqueue(reply);
      const auto started = std::chrono::steady_clock::now();
      const auto r = analyze(*make(v, "k", 150ms));
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), LlmError::timeout());
      EXPECT_GE(took, 140ms);
      EXPECT_LT(took, 10s);  // well before the late head would come
    }
  }
}

// A key holding CR LF fails before any connection: the server records no request and accepts no
// connection. The error is Network and its text does not hold the key.
TEST_F(Providers, KeyWithLineBreakFailsBeforeSending) {
  for (const Vendor v : kVendors) {
    const auto r = analyze(*make(v, "sk-abc\r\nx-injected: 1"));
    ASSERT_FALSE(r.has_value()) << name(v);
    EXPECT_EQ(r.error().kind, LlmError::Kind::Network) << name(v) << ": " << r.error().display();
    EXPECT_EQ(r.error().text.find("sk-abc"), std::string::npos) << r.error().text;
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST_F(Providers, ConnectionFailuresAreNetworkErrorsWithoutTheKey) {
  std::string closed_base;
  {
    FakeHttpServer gone;
    closed_base = gone.base_url();
  }
  for (const Vendor v : kVendors) {
    const auto r = analyze(*make(v, "SECRETKEY123", 2s, closed_base));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, LlmError::Kind::Network) << name(v);
    EXPECT_EQ(r.error().display().find("SECRETKEY123"), std::string::npos) << r.error().display();
  }
  // A base without a scheme is also reported as a Network error.
  const auto no_scheme = analyze(OpenAiCompatibleProvider("m", "localhost:8080/v1", std::nullopt, io.get_executor()));
  ASSERT_FALSE(no_scheme.has_value());
  EXPECT_EQ(no_scheme.error().kind, LlmError::Kind::Network);
}

// Long enough that any prefix of 8 bytes or more is unlikely to occur by chance in the texts
// checked.
constexpr std::string_view kEchoedKey = "sk-EchoedKey-0123456789abcdefghijkl";

// Fails when `text` holds any piece of the echoed key from 8 bytes up.
void expect_no_piece_of_the_key(const std::string& text) {
  // Prefixes are checked because the 4096-byte cut can leave only the start of an echoed key. On
  // failure, up to 120 bytes around the match are shown, starting at most 60 bytes before it.
  for (std::size_t n = 8; n <= kEchoedKey.size(); ++n) {
    const std::size_t at = text.find(kEchoedKey.substr(0, n));
    ASSERT_EQ(at, std::string::npos) << "holds " << n << " bytes of the key: ..."
                                     << text.substr(at < 60 ? 0 : at - 60, 120) << "...";
  }
}

// A server that echoes the request (its line and the headers that carry a
// key) into its error body puts the key there, whatever the vendor; no piece
// of it reaches the error text, also when the echo straddles the 4 KiB cut.
TEST_F(Providers, KeyEchoedByTheServerIsCutOutOfEveryErrorText) {
  // padding shifts the echo toward the 4096-byte cut; key_alone echoes only the key.
  struct Case {
    const char* what;
    int status;
    std::size_t padding;  // bytes before the echo
    bool key_alone;       // echo the key without the request around it
  };
  // With 4096 - 10 bytes of padding, the key starts at byte 4086, so 10 of its bytes fall before
  // the cut: a prefix over the 8-byte threshold.
  const Case cases[] = {
      {"400 request echo", 400, 0, false},
      {"403 request echo", 403, 0, false},
      {"404 request echo", 404, 0, false},
      {"500 request echo across the cut", 500, 4096 - 60, false},
      {"503 key alone across the cut", 503, 4096 - 10, true},
      {"200 that is not JSON", 200, 0, true},
  };
  for (const Vendor v : kVendors) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / " + name(v));
      // The echo is built from the request the server actually got: Gemini's key reaches it
      // through the target, the others' through a header.
      server.set_handler([&c](const testing::RecordedRequest& r) {
        const std::string echo = c.key_alone ? std::string(kEchoedKey)
                                             : "POST " + r.target + " authorization: " +
                                                   r.header("authorization").value_or("") +
                                                   " x-api-key: " + r.header("x-api-key").value_or("");
        return Reply::with(c.status, std::string(c.padding, '.') + echo + " not understood");
      });
      const auto r = analyze(*make(v, std::string(kEchoedKey)));
      ASSERT_FALSE(r.has_value());
      // Only Provider errors must show the marker. Other kinds, such as the 200 that is not JSON
      // or Gemini's 403 mapped to auth_failed, must only lack the key.
      if (r.error().kind == LlmError::Kind::Provider) {
        EXPECT_NE(r.error().text.find("[redacted]"), std::string::npos) << r.error().text;
      }
      expect_no_piece_of_the_key(r.error().display());
    }
  }
  // The echoes did carry the key.
  for (const auto& request : server.requests()) {
    const std::string seen = request.target + request.header("authorization").value_or("") +
                             request.header("x-api-key").value_or("");
    EXPECT_NE(seen.find(kEchoedKey), std::string::npos) << request.target;
  }
}

// The judgment's texts go into logs and sealed alerts: a key the model (or a
// server in between) repeats there comes back masked, for every vendor.
TEST_F(Providers, KeyEchoedInTheJudgmentIsMasked) {
  // The key appears twice in one reason, in the summary, and in a nested array next to a number.
  // Masking must reach every string, repeats included, and leave the number as it is.
  const auto judgment_with = [](std::string_view text) {
    const std::string t(text);
    return json{{"categories", json::array({{{"id", "gambling"}, {"flagged", true},
                                             {"reason", "saw " + t + " on screen, then " + t}}})},
                {"screen_summary_one_sentence", "A settings page showing " + t},
                {"notes", json::array({t, 7})}};
  };
  const json echoed = judgment_with(kEchoedKey);
  const json masked = judgment_with("[redacted]");
  for (const Vendor v : kVendors) {
    server.enqueue(success_reply(v, echoed));
    const auto r = analyze(*make(v, std::string(kEchoedKey)));
    ASSERT_TRUE(r.has_value()) << name(v) << ": " << r.error().display();
    EXPECT_EQ(r->judgment, masked) << name(v);
  }
  // A compatible server used without a key has no secret to mask.
  server.enqueue(success_reply(Vendor::Compatible, echoed));
  // With nullopt as the key there is nothing to mask, so the judgment comes back unchanged.
  const auto keyless = analyze(OpenAiCompatibleProvider("m", server.base_url() + "/v1", std::nullopt, io.get_executor()));
  ASSERT_TRUE(keyless.has_value()) << keyless.error().display();
  EXPECT_EQ(keyless->judgment, echoed);
}

// A gateway's key may hold characters that servers echo in other forms: each
// form, also mixed within one echo, is masked in error texts and in the
// judgment's strings, for every vendor.
TEST_F(Providers, KeyEchoedInAnyEncodingIsMasked) {
  // '/', '+', '=', '&', '<' and '>' are characters that percent-encoding and JSON encoders escape
  // in different ways.
  const std::string key = "sk-gw/8fZ+Qm1xT0=&<>";
  const struct {
    const char* what;
    std::string echo;
  } forms[] = {
      {"raw", key},
      {"percent-encoded, upper-case hex", "sk-gw%2F8fZ%2BQm1xT0%3D%26%3C%3E"},
      {"percent-encoded, lower-case hex", "sk-gw%2f8fZ%2bQm1xT0%3d%26%3c%3e"},
      {"percent-encoded in part", "sk-gw%2f8fZ+Qm1xT0=&<>"},
      {"JSON with \\/ (PHP)", R"(sk-gw\/8fZ+Qm1xT0=&<>)"},
      {"JSON with \\u of & < > (Go)", R"(sk-gw/8fZ+Qm1xT0=\u0026\u003c\u003e)"},
      {"JSON with \\u of & < >, upper-case hex", R"(sk-gw/8fZ+Qm1xT0=\u0026\u003C\u003E)"},
      {"JSON, every character as \\u", R"(\u0073\u006B\u002d\u0067\u0077\u002F\u0038\u0066\u005a\u002b)"
                                       R"(\u0051\u006d\u0031\u0078\u0054\u0030\u003d\u0026\u003c\u003e)"},
      {"JSON, both encoders", R"(sk-gw\/8fZ+Qm1xT0=\u0026\u003c\u003e)"},
  };
  const auto judgment_with = [](const std::string& text) {
    return json{{"categories", json::array({{{"id", "gambling"}, {"flagged", true}, {"reason", "saw " + text}}})},
                {"screen_summary_one_sentence", "A page showing " + text + "."}};
  };
  for (const Vendor v : kVendors) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(form.what) + " / " + name(v));
      server.enqueue(Reply::with(400, R"({"error":{"message":"Incorrect API key provided: )" + form.echo +
                                              R"(. You can find your API key at https://x.example/keys."}})"));
      const auto failed = analyze(*make(v, key));
      ASSERT_FALSE(failed.has_value());
      const std::string text = failed.error().display();
      EXPECT_EQ(text.find(form.echo), std::string::npos) << text;
      EXPECT_NE(text.find("Incorrect API key provided: [redacted]. You can"), std::string::npos) << text;

      server.enqueue(success_reply(v, judgment_with(form.echo)));
      const auto judged = analyze(*make(v, key));
      ASSERT_TRUE(judged.has_value()) << judged.error().display();
      EXPECT_EQ(judged->judgment, judgment_with("[redacted]"));
    }
  }
}

// The 30 ms head delay keeps all four calls in flight at once on one provider. Two threads run io,
// so completions may land on either; succeeded is atomic for that reason.
TEST_F(Providers, OneProviderServesOverlappingCallsFromSeveralThreads) {
  server.set_handler([](const testing::RecordedRequest&) {
    Reply reply = fake::anthropic_tool_reply(fake::sample_judgment());
    reply.delay_before_head = 30ms;  // keeps the calls in flight together
    return reply;
  });
  const auto provider = make(Vendor::Anthropic);
  std::atomic<int> succeeded = 0;
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(io, provider->analyze(request), [&](std::exception_ptr e, AnalysisResult r) {
      if (!e && r.has_value() && r->judgment == fake::sample_judgment()) ++succeeded;
    });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  EXPECT_EQ(succeeded, 4);
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(Providers, AbandoningAnAnalysisClosesTheConnection) {
  server.enqueue(Reply::never_answer());
  const auto provider = make(Vendor::OpenAi);
  asio::cancellation_signal cancel;
  bool completed = false;
  asio::co_spawn(io, provider->analyze(request),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, const AnalysisResult&) {
                   completed = true;
                 }));
  while (server.request_count() == 0) io.run_one_for(50ms);
  // After a terminal cancel, the completion handler must still run, and the server must see the
  // connection closed within 2 s.
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_TRUE(completed);
  EXPECT_TRUE(server.wait_for_closed_connections(1, 2s));
}

// Shaped like the policy's provider record.
struct Byok {
  std::string provider;
  std::string model;
  std::optional<std::string> endpoint;
};

// Names match exactly: "google" and "gemini" both give Gemini, while "OpenAI" and "" are unknown.
// Fixed vendors ignore any endpoint and use their own base. The compatible provider trims trailing
// slashes, accepts an empty key, and fails without an endpoint.
TEST(BuildProvider, PicksTheVendorByExactNameAndTrimsItsBase) {
  testing::ScopedTestEnv env;
  asio::io_context io;
  struct Case {
    Byok byok;
    std::string key;
    std::string base_url;  // "" when building fails
    std::string error;
  };
  const Case cases[] = {
      {{"openai", "gpt-x", "http://ignored"}, "k", "https://api.openai.com", ""},
      {{"anthropic", "c", std::nullopt}, "k", "https://api.anthropic.com", ""},
      {{"google", "g", std::nullopt}, "k", "https://generativelanguage.googleapis.com", ""},
      {{"gemini", "g", "http://ignored"}, "k", "https://generativelanguage.googleapis.com", ""},
      {{"openai_compatible", "local", "http://127.0.0.1:9/v1//"}, "", "http://127.0.0.1:9/v1", ""},
      {{"openai_compatible", "local", std::nullopt}, "k", "", "openai_compatible requires endpoint"},
      {{"OpenAI", "gpt-x", std::nullopt}, "k", "", "unknown provider: OpenAI"},
      {{"", "gpt-x", std::nullopt}, "k", "", "unknown provider: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.byok.provider);
    auto built = build_provider(c.byok, c.key, io.get_executor());
    if (!c.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().one_line(), c.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().one_line();
    const auto* provider = dynamic_cast<const HttpProvider*>(built->get());
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(provider->base_url(), c.base_url);
    EXPECT_EQ(provider->model(), c.byok.model);
  }
  // Declared after io, so these providers, built with io's executor, are destroyed first.
  std::vector<std::unique_ptr<LlmProvider>> keep;  // destroyed before `io`
  const auto kind_of = [&](const char* name) -> const LlmProvider& {
    // Dereferences the result unchecked; every name passed here builds successfully.
    keep.push_back(*build_provider(Byok{name, "m", "http://h"}, "k", io.get_executor()));
    return *keep.back();
  };
  EXPECT_NE(dynamic_cast<const OpenAiProvider*>(&kind_of("openai")), nullptr);
  EXPECT_NE(dynamic_cast<const AnthropicProvider*>(&kind_of("anthropic")), nullptr);
  EXPECT_NE(dynamic_cast<const GeminiProvider*>(&kind_of("google")), nullptr);
  const auto* compatible = dynamic_cast<const OpenAiCompatibleProvider*>(&kind_of("openai_compatible"));
  ASSERT_NE(compatible, nullptr);
  // A non-empty key passed to build_provider makes the compatible provider report a key.
  EXPECT_TRUE(compatible->has_key());
}

// The override, trimmed of its trailing slash, replaces each fixed vendor's base. The compatible
// provider keeps the endpoint it was configured with.
TEST(BuildProvider, BaseOverrideReplacesTheVendorsButNotTheConfiguredEndpoint) {
  testing::ScopedTestEnv env;
  asio::io_context io;
  ProviderOptions options;
  options.base_url_override = "http://127.0.0.1:1/";
  for (const char* name : {"openai", "anthropic", "gemini"}) {
    auto built = build_provider(ProviderChoice{name, "m", std::nullopt}, "k", io.get_executor(), options);
    EXPECT_EQ(dynamic_cast<const HttpProvider&>(**built).base_url(), "http://127.0.0.1:1") << name;
  }
  auto compatible = build_provider(ProviderChoice{"openai_compatible", "m", "http://10.0.0.1/v1"}, "k",
                                   io.get_executor(), options);
  EXPECT_EQ(dynamic_cast<const HttpProvider&>(**compatible).base_url(), "http://10.0.0.1/v1");
}

// The secret is replaced wherever it appears, and so is any "key=" query value up to a space or
// '&', even when it is not the secret. A percent-encoded form of some other string, such as
// S%2FCRET here, is left alone.
TEST(Redaction, CutsTheKeyOutOfAnyText) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"failed for https://h/v1beta/models/m:generateContent?key=SECRET&x=1",
       "failed for https://h/v1beta/models/m:generateContent?key=[redacted]&x=1"},
      {"key=other value", "key=[redacted] value"},
      {"echo SECRET and S%2FCRET", "echo [redacted] and S%2FCRET"},
      {"nothing here", "nothing here"},
  };
  for (const auto& c : cases) EXPECT_EQ(exchange::redact(c.in, "SECRET"), c.out);
  // "a/b" is masked raw, and "key=a%2Fb" is masked as well.
  EXPECT_EQ(exchange::redact("a/b key=a%2Fb", "a/b"), "[redacted] key=[redacted]");
  // Where the forms of a character overlap ('%', '\'), or it is no ASCII,
  // each form is still found.
  const struct {
    std::string secret, in, out;
  } forms[] = {
      {"k%25", "k%25 k%2525 k%2525%25 k%", "[redacted] [redacted] [redacted]%25 k%"},
      {"a\\b", "a\\b a\\\\b a\\u005Cb a\\u005cb a\\\\", "[redacted] [redacted] [redacted] [redacted] a\\\\"},
      {"k\xc3\xa9\xf0\x9f\x98\x80", "k%C3%A9%f0%9f%98%80 k\\u00e9\\ud83d\\ude00 k\xc3\xa9", "[redacted] [redacted] k\xc3\xa9"},
  };
  for (const auto& f : forms) EXPECT_EQ(exchange::redact(f.in, f.secret), f.out) << f.in;
}

}  // namespace
}  // namespace vellmark::endpoint::llm
