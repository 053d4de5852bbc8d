/*
 * Tests the helper IPC layer: to_json and the *_from_json readers for the IpcMessage tagged union
 * and for AuthenticatedRequest, and write_frame and read_frame, which send each JSON payload
 * behind a four-byte big-endian length over an asio stream. The cases check round trips, the
 * writer's exact bytes, the reader's fixed fault phrases, nesting depth and frame-length limits.
 * Socket pairs from connect_pair stand in for the peer. Coroutines run to completion on an
 * io_context through run(), and one test uses a stream whose writes accept no bytes.
 */
#include "endpoint/ipc.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <future>
#include <string>
#include <thread>

namespace vellmark::endpoint::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;

// Parses a fixed literal; the result is assumed to hold a value.
Uuid id(std::string_view text) { return uuid::parse(text).value(); }

const Uuid kId = id("67e55044-10b1-426f-9247-bb680e5fe0c8");
// Its 64 characters set the golden sizes below: 193 bytes with this token, 193 - 64 = 129 with an
// empty one.
const std::string kToken(64, 'a');

// Runs one coroutine on a fresh context and returns its result.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> op) {
  // use_future makes co_spawn return a std::future that receives the coroutine's result once
  // io.run() has driven it to the end.
  auto f = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  // After run() returns, the context stays stopped. restart() lets a later call run on the same
  // context, as WriteFaults does twice.
  io.restart();
  // get() rethrows any exception that escaped the coroutine, so such an exception surfaces in the
  // test instead of being lost.
  return f.get();
}

TEST(IpcFrame, RequestFrameIsTheExactGoldenBytes) {
  const AuthenticatedRequest request{kToken, CaptureRequest{kId, 0}};
  const std::string payload =
      R"({"auth_token":")" + kToken +
      R"(","message":{"type":"capture_request","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","config_version":0}})";
  // 193 is 0xC1, the only nonzero byte of the length header checked below.
  ASSERT_EQ(payload.size(), 193u);
  EXPECT_EQ(to_json(request), payload);
  // With the empty token the payload is 64 bytes shorter: 193 - 64 = 129.
  EXPECT_EQ(to_json(AuthenticatedRequest{"", CaptureRequest{kId, 0}}).size(), 129u);

  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  ASSERT_TRUE(run(io, write_frame(a, request)).has_value());
  // With the writer end closed, a frame shorter than expected ends the blocking read with EOF
  // instead of leaving it waiting.
  a.close();
  // 4 header bytes plus 193 payload bytes gives 197.
  std::string bytes(197, '\0');
  asio::read(b, asio::buffer(bytes));
  // The length is big-endian: 193 is written as 00 00 00 C1.
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x00\xC1", 4));
  EXPECT_EQ(bytes.substr(4), payload);
}

// Each variant is written, read back and compared with operator==, so a field the writer drops or
// the reader skips shows up as a mismatch.
TEST(IpcJson, EveryVariantRoundTrips) {
  const std::vector<IpcMessage> messages = {
      CaptureRequest{kId, 7},
      CaptureResult{kId, false, 3, "boom"},
      CaptureFrame{kId, true, 1920, 1080, 1700000000123, "iVBORw0KGgo=", std::nullopt},
      HelperHealth{42, 12, 3600},
      WriteHosts{kId, "/etc/hosts", "127.0.0.1 a\n"},
      WriteRegistry{kId, "Software\\Policies", {{"b", RegistryDword{5}}, {"a", RegistrySz{"x"}}}},
      WritePlist{kId, "/p", {0, 17, 255}},
      WriteResult{kId, true, std::nullopt},
  };
  for (const auto& m : messages) {
    const std::string text = to_json(m);
    auto back = ipc_message_from_json(text);
    // On a failed read, the JSON text and the reader's display text go into the failure message.
    ASSERT_TRUE(back.has_value()) << text << " -> " << back.error().display();
    EXPECT_EQ(*back, m) << text;
  }
}

TEST(IpcJson, WriterFormsFieldsExactly) {
  EXPECT_EQ(to_json(WritePlist{kId, "p", {0, 17, 255}}),
            R"({"type":"write_plist","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"p","contents":[0,17,255]})");
  // Registry values are written sorted by name, "a" before "b", whatever order they were given in.
  // Each value is written as an object tagged by "kind".
  EXPECT_EQ(to_json(WriteRegistry{kId, "k", {{"b", RegistryDword{1}}, {"a", RegistrySz{"v"}}}}),
            R"({"type":"write_registry","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sub_key":"k","values":{"a":{"kind":"sz","value":"v"},"b":{"kind":"dword","value":1}}})");
  // An absent optional error is written as null, not left out.
  EXPECT_EQ(to_json(WriteResult{kId, false, std::nullopt}),
            R"({"type":"write_result","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","success":false,"error":null})");
  // Escapes: quote, backslash, the five short forms, other controls as \u00xx,
  // everything else (slash, DEL, non-ASCII) as it is.
  const std::string tricky = std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f") + "é";
  const std::string json = to_json(AuthenticatedRequest{tricky, CaptureRequest{kId, 0}});
  // Only the auth_token part is compared, cut just before the message key.
  EXPECT_EQ(json.substr(0, json.find(",\"message\"")),
            "{\"auth_token\":\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f" "é\"");
  // Reading back restores the exact bytes, including DEL and the two-byte é that were written raw.
  EXPECT_EQ(authenticated_request_from_json(json)->auth_token, tricky);
}

// The fixed fields of a capture_frame without png_b64 or error, so each case adds only the part it
// exercises.
constexpr std::string_view kFrameFields =
    R"("correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","success":true,"width":2,"height":1,"captured_at_ms":5)";

std::string frame_with(std::string_view extra) {
  // In fmt::format, doubled braces are literal braces; the result is
  // {"type":"capture_frame",<fields><extra>}.
  return fmt::format(R"({{"type":"capture_frame",{}{}}})", kFrameFields, extra);
}

TEST(IpcJson, ReaderAcceptsWhatTheFormatAllows) {
  struct Case {
    std::string text;
    CaptureFrame expected;
  };
  const CaptureFrame plain{kId, true, 2, 1, 5, "QQ==", std::nullopt};
  CaptureFrame with_error = plain;
  with_error.error = "x";
  // In order, the rows show that a null error reads as absent, that a string error is kept, that
  // the unknown keys debug and pid are skipped, that the type tag may come last, and that
  // whitespace around the object is allowed.
  const Case cases[] = {
      {frame_with(R"(,"png_b64":"QQ==")"), plain},
      {frame_with(R"(,"png_b64":"QQ==","error":null)"), plain},
      {frame_with(R"(,"png_b64":"QQ==","error":"x")"), with_error},
      {frame_with(R"(,"png_b64":"QQ==","debug":1,"pid":"not ours")"), plain},
      {fmt::format(R"({{{},"png_b64":"QQ==","type":"capture_frame"}})", kFrameFields), plain},
      {" \t\r\n" + frame_with(R"(,"png_b64":"QQ==")") + " \n", plain},
  };
  for (const auto& c : cases) {
    auto m = ipc_message_from_json(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << " -> " << m.error().display();
    EXPECT_EQ(std::get<CaptureFrame>(*m), c.expected) << c.text;
  }
  // Upper case, bare hex, braced and urn:uuid: forms all read as the same id as the hyphenated
  // lower-case form.
  for (std::string_view form : {"67E55044-10B1-426F-9247-BB680E5FE0C8",
                                "67e5504410b1426f9247bb680e5fe0c8",
                                "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto m = ipc_message_from_json(
        fmt::format(R"({{"type":"capture_request","correlation_id":"{}","config_version":0}})", form));
    ASSERT_TRUE(m.has_value()) << form;
    EXPECT_EQ(std::get<CaptureRequest>(*m).correlation_id, kId) << form;
  }
}

TEST(IpcJson, ReaderFaultsCarryTheFixedPhrases) {
  struct Case {
    std::string text;
    std::string expected;  // the start of the Serde text
  };
  const std::string tags =
      "`capture_request`, `capture_result`, `capture_frame`, `helper_health`, `write_hosts`, "
      "`write_registry`, `write_plist`, `write_result`";
  // The rows cover missing, null, duplicate and mistyped fields, unknown tags, integers out of
  // range or given as floats, bad UUIDs, nested registry values, empty input and trailing text.
  // Only the prefix is compared, so the UUID row leaves the parser's detail unchecked.
  const Case cases[] = {
      {frame_with(""), "missing field `png_b64`"},
      {frame_with(R"(,"png_b64":null)"), "invalid type: null, expected a string"},
      {frame_with(R"(,"png_b64":"","png_b64":"")"), "duplicate field `png_b64`"},
      {R"({"type":"capture_frame","type":"capture_frame"})", "duplicate field `type`"},
      {R"({"width":1})", "missing field `type`"},
      {R"({"type":"frame"})", "unknown variant `frame`, expected one of " + tags},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"([1])", "invalid type: sequence, expected internally tagged enum IpcMessage"},
      {R"({"type":"capture_frame","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","success":true,"width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"capture_frame","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","success":true,"width":1920.0})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"type":"capture_request","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","config_version":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"capture_request","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","config_version":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"type":"capture_result","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","success":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type":"capture_request","correlation_id":"nope","config_version":0})", "UUID parsing failed: "},
      {R"({"type":"capture_request","correlation_id":7,"config_version":0})",
       "invalid type: integer `7`, expected a UUID string"},
      {R"({"type":"write_plist","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","path":"p","contents":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"write_registry","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sub_key":"k","values":[]})",
       "invalid type: sequence, expected a map"},
      {R"({"type":"write_registry","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sub_key":"k","values":{"a":{"kind":"qword"}}})",
       "unknown variant `qword`, expected `sz` or `dword`"},
      {R"({"type":"write_registry","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sub_key":"k","values":{"a":{"kind":"sz"}}})",
       "missing field `value`"},
      {R"({"type":"write_registry","correlation_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","sub_key":"k","values":{"a":"x"}})",
       "invalid type: string \"x\", expected internally tagged enum RegistryValue"},
      {"", "EOF while parsing a value"},
      {frame_with(R"(,"png_b64":"")") + R"( {"x":1})", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto m = ipc_message_from_json(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    // Every decoding fault is reported as the Serde kind, whose display text starts with "serde:
    // ".
    EXPECT_EQ(m.error().kind(), EndpointError::Kind::Serde);
    EXPECT_TRUE(m.error().display().starts_with("serde: " + c.expected))
        << c.text << "\n  got: " << m.error().display();
  }
  struct RequestCase {
    std::string text;
    std::string expected;
  };
  // The request reader names its own struct in type faults and passes on the faults of the nested
  // message, such as an unknown variant.
  const RequestCase requests[] = {
      {"null", "invalid type: null, expected struct AuthenticatedRequest"},
      {R"({"message":{"type":"helper_health","pid":1,"memory_mb":1,"uptime_s":1}})",
       "missing field `auth_token`"},
      {R"({"auth_token":"a","auth_token":"b"})", "duplicate field `auth_token`"},
      {R"({"auth_token":"a","message":{"type":"bogus"}})", "unknown variant `bogus`"},
  };
  for (const auto& c : requests) {
    auto r = authenticated_request_from_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().display().starts_with("serde: " + c.expected)) << r.error().display();
  }
}

TEST(IpcJson, NestingIsBoundedAt127Levels) {
  auto nested = [](int levels) {
    // The message object is the first level, so levels - 1 arrays are nested under an ignored key:
    // nested(127) gives 126 arrays plus the object.
    return frame_with(R"(,"png_b64":"","ignored":)" + std::string(levels - 1, '[') +
                      std::string(levels - 1, ']'));
  };
  // The message object itself is the first level.
  EXPECT_TRUE(ipc_message_from_json(nested(127)).has_value());
  // One more array makes 128 levels, one past the bound.
  auto deep = ipc_message_from_json(nested(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().display().starts_with("serde: recursion limit exceeded"));
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_FALSE(ipc_message_from_json(std::string(8 << 20, '[')).has_value());
}

TEST(IpcFrame, HeaderLimits) {
  // 1 << 32 is one past the largest value a four-byte length can hold.
  auto too_long = frame_header(std::size_t{1} << 32);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().display(), "ipc: payload larger than u32::MAX");
  // The largest length, 0xFFFFFFFF, is written as four 0xFF bytes.
  EXPECT_EQ(*frame_header(0xFFFFFFFFu), (std::array<std::uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
  // Read big-endian, 00 01 00 01 is 65536 + 1 = 65537.
  const std::array<std::uint8_t, 4> big{0x00, 0x01, 0x00, 0x01};
  // A length equal to the limit passes, so the limit is inclusive.
  EXPECT_EQ(checked_frame_length(big, 65537).value(), 65537u);
  // The expected text shows kMaxRequestPayload as 65536, one below this length.
  EXPECT_EQ(checked_frame_length(big, kMaxRequestPayload).error().display(),
            "ipc: frame length 65537 exceeds limit 65536");
}

// A peer that writes `bytes` in chunks of `chunk` bytes, then closes.
void send_and_close(Socket& peer, std::string bytes, std::size_t chunk) {
  // Each chunk is a separate blocking write, so the reader may see the frame split at any of these
  // points.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    asio::write(peer, asio::buffer(bytes.data() + at, std::min(chunk, bytes.size() - at)));
  }
  // Closing gives the reader EOF once the bytes are used up.
  peer.close();
}

TEST(IpcFrame, ReadFaultsAndSplitDelivery) {
  const std::string good = to_json(IpcMessage(HelperHealth{1, 2, 3}));
  // The size goes only in the last header byte, so this payload must stay under 256 bytes.
  const std::string good_frame = std::string("\0\0\0", 3) + static_cast<char>(good.size()) + good;
  struct Case {
    std::string bytes;
    std::size_t chunk;
    std::string expected;  // display text, or "" for success
  };
  // The rows: byte-by-byte delivery must still give a whole frame; a zero length gives empty JSON
  // and a serde fault; a two-byte header ends with EOF; a length of 10 with only 3 payload bytes
  // gives "early eof"; an all-ones length is refused against kMaxReplyPayload.
  const Case cases[] = {
      {good_frame, 1, ""},
      {std::string("\0\0\0\0", 4), 4, "serde: "},
      {std::string("\0\0", 2), 2, "io: unexpected end of file"},
      {std::string("\0\0\0\x0a", 4) + "abc", 7, "io: early eof"},
      // Refused from the length alone: nothing more is sent, nothing allocated.
      {std::string("\xff\xff\xff\xff", 4), 4, "ipc: frame length 4294967295 exceeds limit 268435456"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    // The peer writes with blocking calls on its own thread while this thread runs the reading
    // coroutine on io.
    std::thread writer([&] { send_and_close(b, c.bytes, c.chunk); });
    auto r = run(io, read_frame<IpcMessage>(a, kMaxReplyPayload));
    // The join comes before the next row, so the writer has finished with b before the sockets go
    // out of scope.
    writer.join();
    if (c.expected.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(std::get<HelperHealth>(*r), (HelperHealth{1, 2, 3}));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().display().starts_with(c.expected)) << r.error().display();
    }
  }
}

// A stream whose writes take no bytes.
struct ZeroWriteStream {
  // Completions are posted to this context, which the test runs through run().
  asio::io_context& io;
  using executor_type = asio::io_context::executor_type;
  executor_type get_executor() { return io.get_executor(); }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers&, Token&& token) {
    // async_initiate adapts the lambda to whatever completion token the caller passes, so
    // write_frame can await this stream like a socket.
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler) {
          // The handler runs later through post, never inline, and reports no error with zero
          // bytes written.
          asio::post(io, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}, 0); });
        },
        token);
  }
};

TEST(IpcFrame, WriteFaults) {
  asio::io_context io;
  ZeroWriteStream zero{io};
  // A write that succeeds but moves no bytes is expected to end in WriteZero, not in another
  // retry.
  auto r = run(io, write_frame(zero, IpcMessage(HelperHealth{})));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_error()->kind, IoError::Kind::WriteZero);
  EXPECT_EQ(r.error().display(), "io: write zero");

  // The same context is reused; run() restarted it after the previous call.
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // With the peer closed, the write fails and the raw errno EPIPE is kept in os_code.
  b.close();
  auto broken = run(io, write_frame(a, IpcMessage(HelperHealth{})));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), EndpointError::Kind::Io);
  EXPECT_EQ(broken.error().io_error()->os_code, EPIPE);
}

}  // namespace
}  // namespace vellmark::endpoint::ipc
