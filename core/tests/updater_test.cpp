/*
 * Tests the update checker end to end: reading a signed manifest file, placing an endpoint in a
 * rollout bucket, rendering outcomes, building the manifest URL from the environment, one check
 * against a local fake update server, and the long-running updater task. A manifest file is JSON,
 * then a last line feed, then a base64 Ed25519 signature of everything before that line feed. The
 * key and signature are checked before the text is taken as UTF-8 and JSON. A check fetches that
 * file, reads it, compares its version with the running one and then consults the rollout. The
 * task runs a check on each wake signal and each elapsed interval, and ends when its wake channel
 * closes.
 */
#include "core/updater.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/platform.h"
#include "core/version.h"
#include "crypto/base64.h"
#include "crypto/ed25519.h"
#include "crypto/tests/vectors.h"
#include "endpoint/runtime/runtime.h"
#include "endpoint/runtime/select.h"
#include "testing/fake_update_server.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"
#include "testing/test_env.h"

namespace vellmark::core::updater {
namespace {

using namespace std::chrono_literals;
namespace ed25519 = crypto::ed25519;
namespace fs = std::filesystem;
namespace rt = endpoint::runtime;
using endpoint::log::Level;
using crypto::testing_vectors::unhex;
using testing::Reply;

// Parsed by endpoint_id(). The task tests also set VL_ENDPOINT_ID to this text, bare or wrapped in
// braces, and expect both forms to be accepted.
constexpr std::string_view kEndpointId = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// Both the path the fake server is asked for and the one manifest_url_from_env builds for the
// stable channel on this platform.
constexpr std::string_view kManifestPath = "/manifest/stable/linux-x86_64.json";

// Dereferences the parse result unchecked, which holds because kEndpointId is a well-formed UUID.
endpoint::uuid::Uuid endpoint_id() { return *endpoint::uuid::parse(kEndpointId); }

// Public keys are passed to the reader and to UpdaterConfig as a byte vector, so a test can also
// hand in keys of the wrong length.
std::vector<std::uint8_t> key_bytes(const ed25519::PublicKey& key) { return {key.begin(), key.end()}; }

// A manifest with every member, its version, percentage and seed as given.
std::string manifest_json(std::string_view version = "0.1.0", std::string_view percentage = "100",
                          std::string_view seed = "r1") {
  // Doubled braces are literal braces in the fmt format string. The percentage is inserted
  // unquoted, so it stays a JSON number and tests can push it out of the u8 range. The output is
  // one line with no line feed, which the signature-line tests rely on.
  return fmt::format(
      R"({{"version":"{}","channel":"stable","platform":"linux-x86_64","released_at":"2026-03-01T08:00:00Z",)"
      R"("critical":true,"min_version_required":"0.0.1","assets":{{"full":{{"url":"https://u.invalid/full",)"
      R"("size":1234,"sha256":"ab"}},"delta_from":{{"0.0.57":{{"url":"https://u.invalid/d","size":12,"sha256":"cd"}}}}}},)"
      R"("rollout":{{"percentage":{},"seed":"{}"}},"release_notes_url":"https://u.invalid/notes"}})",
      version, percentage, seed);
}

// `json` with `member` (a whole "key":value text) cut out.
std::string without(std::string json, std::string_view member) {
  const auto at = json.find(member);
  EXPECT_NE(at, std::string::npos) << member;
  if (at == std::string::npos) return json;
  // If a comma follows the member it is cut too; otherwise a comma before it is cut instead, so
  // the object stays valid. For {"a":1,"b":2} and member "b":2, at is 7, the next character is '}'
  // and the one before is ',', so erase(6, 6) leaves {"a":1}.
  std::size_t length = member.size();
  if (json[at + length] == ',') {
    ++length;
  } else if (json[at - 1] == ',') {
    return json.erase(at - 1, length + 1);
  }
  return json.erase(at, length);
}

// Replaces only the first occurrence of `from`. A missing `from` fails the current test and
// returns the text unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// --- reading a manifest file ---------------------------------------------------

class ManifestFileTest : public ::testing::Test {
 protected:
  // `message`, a line feed and the signature of `signed_part` (by default the
  // message itself).
  std::string file(std::string_view message, std::optional<std::string_view> signed_part = std::nullopt) const {
    // The optional `signed_part` lets a case sign bytes other than the ones placed before the line
    // feed, which is how mismatched signatures are built.
    return std::string(message) + "\n" + crypto::base64::encode(key.sign(signed_part.value_or(message)));
  }

  // The one-line error of reading `text`, or "ok".
  std::string read(std::string_view text) const {
    // Tests compare on the one-line form, in which each error in the chain is joined to its cause
    // with ": ".
    auto manifest = read_signed_manifest(text, pubkey);
    return manifest ? std::string("ok") : manifest.error().one_line();
  }

  // A fresh key pair per test. It is declared before pubkey because members are initialised in
  // declaration order and pubkey is derived from it.
  ed25519::SigningKey key = ed25519::SigningKey::generate();
  std::vector<std::uint8_t> pubkey = key_bytes(key.public_key());
};

TEST_F(ManifestFileTest, ReadsEveryMemberOfASignedManifest) {
  // Percentage 42 and seed seed-7 differ from the helper's defaults, so a reader that ignored the
  // rollout member and kept defaults would not match `expected`.
  auto manifest = read_signed_manifest(file(manifest_json("0.2.0", "42", "seed-7")), pubkey);
  ASSERT_TRUE(manifest) << manifest.error().one_line();
  const Manifest expected{
      .version = "0.2.0",
      .channel = "stable",
      .platform = "linux-x86_64",
      .released_at = "2026-03-01T08:00:00Z",
      .critical = true,
      .min_version_required = "0.0.1",
      .assets = {.full = {"https://u.invalid/full", 1234, "ab"},
                 .delta_from = {{"0.0.57", {"https://u.invalid/d", 12, "cd"}}}},
      .rollout = {42, "seed-7"},
      .release_notes_url = "https://u.invalid/notes",
  };
  // One equality covers the nested assets, the delta map keyed by source version and the rollout
  // together.
  EXPECT_EQ(*manifest, expected);
}

TEST_F(ManifestFileTest, SplitsAtTheLastLineFeedAndChecksTheSignatureLine) {
  const std::string json = manifest_json();
  // Line feeds inside the JSON are harmless: only the last one in the file separates the signed
  // text from the signature line.
  const std::string multi_line = replaced(replaced(json, ",\"channel\"", ",\n  \"channel\""), "}}", "}\n}");
  const std::string signature = crypto::base64::encode(key.sign(json));
  const ed25519::Signature full_signature = key.sign(json);
  // Keeps 63 of the 64 signature bytes, so the text decodes as base64 but fails the length rule.
  const auto short_signature = crypto::base64::encode(std::span(full_signature).first(63));
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The signed part is everything before the last line feed, so a CR there is part of the signed
  // bytes. Blanks and a CR around the signature are trimmed. A line feed after the signature
  // leaves an empty last line, which decodes to 0 bytes. The UTF-8 row puts 0xff right after the
  // JSON, hence the index json.size(). The base64 of 64 bytes is 88 characters ending in two
  // padding characters, so substr(0, 86) drops exactly the padding.
  const Case cases[] = {
      {"compact", file(json), "ok"},
      {"JSON over several lines", file(multi_line), "ok"},
      {"CRLF before the signature line, the CR signed", file(json + "\r"), "ok"},
      {"CRLF before the signature line, the CR not signed", file(json + "\r", json),
       "manifest signature invalid: signature does not verify"},
      {"blanks around the signature", json + "\n \t" + signature + " \r", "ok"},
      {"a line feed after the signature", file(json) + "\n", "signature must be 64 bytes, got 0"},
      {"no line feed", json, "no signature line"},
      {"empty file", "", "no signature line"},
      {"not UTF-8", file(json + "\xff"), "manifest not utf-8: invalid utf-8 sequence of 1 bytes from index " +
                                              std::to_string(json.size())},
      {"signature not base64", json + "\n" + signature.substr(0, 43) + "!",
       "decode manifest signature base64: invalid character 0x21 at offset 43"},
      {"signature without its padding", json + "\n" + signature.substr(0, 86),
       "decode manifest signature base64: " +
           crypto::base64::decode(signature.substr(0, 86)).error().message()},
      {"63-byte signature", json + "\n" + short_signature, "signature must be 64 bytes, got 63"},
      {"signature of other bytes", file(json, json + " "), "manifest signature invalid: signature does not verify"},
      {"signed JSON with trailing white space", file(json + " \n\t"), "ok"},
      {"signed text that is no JSON", file("not json"), "decode manifest JSON: expected ident at line 1 column 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.text), c.expected) << c.name;
  }
}

TEST_F(ManifestFileTest, OneChangedByteAnywhereBeforeTheLastLineFeedFailsTheSignature) {
  const std::string original = file(manifest_json());
  // Flipping the lowest bit keeps each byte ASCII and changes the signed text. Every flip gives a
  // signature error, even where it also breaks the JSON, so the signature is checked before the
  // JSON is decoded.
  const std::size_t last_line_feed = original.rfind('\n');
  for (std::size_t i = 0; i < last_line_feed; ++i) {
    std::string changed = original;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);  // stays ASCII, never a line feed here
    ASSERT_NE(changed[i], '\n');
    EXPECT_EQ(read(changed), "manifest signature invalid: signature does not verify") << "byte " << i;
  }
}

TEST_F(ManifestFileTest, SignatureWithItsScalarPlusTheGroupOrderFails) {
  const std::string json = manifest_json();
  ed25519::Signature signature = key.sign(json);
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian. S < L,
  // so S + L still fits in the signature's 32 bytes.
  const std::vector<std::uint8_t> order =
      unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  // Adds L to the scalar half (bytes 32 to 63) byte by byte, little-endian, carrying into the next
  // byte. The point half stays as signed.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // A non-zero carry would mean the sum was cut at 32 bytes, so the bytes would not hold S + L.
  ASSERT_EQ(carry, 0u);
  // The reader must refuse this S even though S + L reduces to the same scalar, so a valid
  // signature cannot be turned into a second accepted form.
  EXPECT_EQ(read(json + "\n" + crypto::base64::encode(signature)),
            "manifest signature invalid: signature does not verify");
}

TEST_F(ManifestFileTest, KeysThatAreNoPointOrNot32BytesFailBeforeVerifying) {
  const std::string text = file(manifest_json());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    const char* expected;
  };
  // The text is a correctly signed manifest, yet each row fails on the key's own checks, its
  // length or whether it decodes to a point, and not on verification.
  const Case cases[] = {
      {"empty (a build without a key)", {}, "invalid update pubkey: expected 32 bytes, got 0"},
      {"31 bytes", std::vector<std::uint8_t>(31, 1), "invalid update pubkey: expected 32 bytes, got 31"},
      {"y = 2: no root", unhex("0200000000000000000000000000000000000000000000000000000000000000"),
       "invalid update pubkey: not a valid Ed25519 point"},
      {"x = 0 with the sign bit", unhex("0100000000000000000000000000000000000000000000000000000000000080"),
       "invalid update pubkey: not a valid Ed25519 point"},
  };
  for (const Case& c : cases) {
    auto manifest = read_signed_manifest(text, c.key);
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_EQ(manifest.error().one_line(), c.expected) << c.name;
  }
}

TEST_F(ManifestFileTest, MembersAreReadWithTheirTypesEnforced) {
  const std::string json = manifest_json();
  struct Case {
    const char* name;
    std::string json;
    std::string expected;  // the start of the one-line error, or "ok"
  };
  // Each JSON is re-signed by file(), so only the decoding rules differ between rows. critical,
  // release_notes_url and delta_from may be left out, and unknown members are ignored. percentage
  // takes any u8, so 255 passes and 256 or -1 do not. A duplicate member, or any text after the
  // object, is an error.
  const Case cases[] = {
      {"without critical", without(json, R"("critical":true)"), "ok"},
      {"without release_notes_url", without(json, R"("release_notes_url":"https://u.invalid/notes")"), "ok"},
      {"release_notes_url null", replaced(json, R"("https://u.invalid/notes")", "null"), "ok"},
      {"without delta_from",
       without(json, R"("delta_from":{"0.0.57":{"url":"https://u.invalid/d","size":12,"sha256":"cd"}})"), "ok"},
      {"unknown members", replaced(json, R"("channel")", R"("extra":[1,{"a":null}],"channel")"), "ok"},
      {"percentage 255", replaced(json, R"("percentage":100)", R"("percentage":255)"), "ok"},
      {"without rollout", without(json, R"("rollout":{"percentage":100,"seed":"r1"})"),
       "decode manifest JSON: missing field `rollout`"},
      {"without assets", without(json, json.substr(json.find(R"("assets")"), json.find(R"(,"rollout")") - json.find(R"("assets")"))),
       "decode manifest JSON: missing field `assets`"},
      {"without assets.full", without(json, R"("full":{"url":"https://u.invalid/full","size":1234,"sha256":"ab"})"),
       "decode manifest JSON: missing field `full`"},
      {"delta_from null",
       replaced(json, R"({"0.0.57":{"url":"https://u.invalid/d","size":12,"sha256":"cd"}})", "null"),
       "decode manifest JSON: invalid type: null, expected a map"},
      {"percentage 256", replaced(json, R"("percentage":100)", R"("percentage":256)"),
       "decode manifest JSON: invalid value: integer `256`, expected u8"},
      {"percentage -1", replaced(json, R"("percentage":100)", R"("percentage":-1)"),
       "decode manifest JSON: invalid value: integer `-1`, expected u8"},
      {"negative size", replaced(json, R"("size":1234)", R"("size":-5)"),
       "decode manifest JSON: invalid value: integer `-5`, expected u64"},
      {"fractional size", replaced(json, R"("size":1234)", R"("size":12.5)"),
       "decode manifest JSON: invalid type: floating point `12.5`, expected u64"},
      {"version twice", replaced(json, R"("channel")", R"("version":"9.9.9","channel")"),
       "decode manifest JSON: duplicate field `version`"},
      {"version a number", replaced(json, R"("version":"0.1.0")", R"("version":57)"),
       "decode manifest JSON: invalid type: integer `57`, expected a string"},
      {"a second document after it", json + "{}", "decode manifest JSON: trailing characters"},
  };
  for (const Case& c : cases) {
    // The check passes when error starts with c.expected, so an "ok" row needs the exact "ok" and
    // an error row only its leading words.
    const std::string error = read(file(c.json));
    EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
    if (c.expected != "ok") {
      EXPECT_NE(error.find(" at line 1 column "), std::string::npos) << c.name << ": " << error;
    }
  }
}

// Independent check of the signature format: a key pair and a signature made
// by the openssl command-line tool.
TEST(ManifestSignature, SignedByOpensslVerifies) {
  testing::ScopedTestEnv env;
  const fs::path dir = env.root();
  const std::string json = manifest_json("0.3.0");
  {
    // The stream is destroyed at the end of this block, so the file is flushed and closed before
    // openssl reads it.
    std::ofstream(dir / "manifest.json", std::ios::binary) << json;
  }
  // Prepends the tool's path and records a test failure, with the tool's stderr, on any non-zero
  // exit.
  const auto run = [](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/openssl");
    const auto result = testing::run_program(argv);
    EXPECT_EQ(result.exit_status, 0) << result.err;
  };
  run({"genpkey", "-algorithm", "ed25519", "-out", (dir / "key.pem").string()});
  run({"pkey", "-in", (dir / "key.pem").string(), "-pubout", "-outform", "DER", "-out", (dir / "pub.der").string()});
  // -rawin signs the file's bytes as they are, which matches what the reader verifies: the JSON
  // without its line feed.
  run({"pkeyutl", "-sign", "-rawin", "-inkey", (dir / "key.pem").string(), "-in", (dir / "manifest.json").string(),
       "-out", (dir / "manifest.sig").string()});
  const auto slurp = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string der = slurp(dir / "pub.der");
  const std::string signature = slurp(dir / "manifest.sig");
  ASSERT_EQ(der.size(), 44u);  // the SubjectPublicKeyInfo ends with the raw 32 bytes
  ASSERT_EQ(signature.size(), 64u);
  // The last 32 bytes of the DER key are the raw public key the reader expects.
  const std::vector<std::uint8_t> pubkey(der.end() - 32, der.end());

  // Joined with one line feed and base64-encoded, the same layout file() builds.
  auto manifest = read_signed_manifest(json + "\n" + crypto::base64::encode(signature), pubkey);
  ASSERT_TRUE(manifest) << manifest.error().one_line();
  EXPECT_EQ(manifest->version, "0.3.0");
}

// --- the rollout ---------------------------------------------------------------

// The bucket computed with the b3sum tool: the first 8 bytes of the hash,
// little-endian, modulo 100.
std::uint64_t b3sum_bucket(const fs::path& dir, const endpoint::uuid::Uuid& id, std::string_view seed) {
  // The hashed input is the UUID's bytes followed directly by the seed's bytes, with no separator.
  const fs::path input = dir / "rollout-input";
  {
    std::ofstream out(input, std::ios::binary);
    out.write(reinterpret_cast<const char*>(id.bytes.data()), static_cast<std::streamsize>(id.bytes.size()));
    out << seed;
  }
  // --no-names prints just the hex digest, so its first 16 hex digits are the first 8 hash bytes.
  const auto result = testing::run_program({"/usr/bin/b3sum", "--no-names", input.string()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::vector<std::uint8_t> hash = unhex(result.out.substr(0, 16));
  std::uint64_t value = 0;
  // Walks the bytes from last to first so the first byte ends up least significant. A first byte
  // of 0x64 followed by seven zero bytes gives 100 and bucket 0; 0x65 followed by seven zeros
  // gives 101 and bucket 1.
  for (auto byte = hash.rbegin(); byte != hash.rend(); ++byte) value = (value << 8) | *byte;
  return value % 100;
}

TEST(Rollout, BucketMatchesB3sumAndMovesWithTheSeed) {
  testing::ScopedTestEnv env;
  std::set<std::uint64_t> buckets;
  // The empty seed and the one with blanks show that the seed's bytes are hashed exactly as given.
  for (const std::string_view seed : {"r1", "r2", "2026-03-stable", "", "seed with blanks"}) {
    const std::uint64_t expected = b3sum_bucket(env.root(), endpoint_id(), seed);
    EXPECT_EQ(rollout_bucket(endpoint_id(), seed), expected) << seed;
    // The same input must always give the same bucket.
    EXPECT_EQ(rollout_bucket(endpoint_id(), seed), rollout_bucket(endpoint_id(), seed)) << seed;
    buckets.insert(expected);
  }
  EXPECT_GT(buckets.size(), 1u);  // a new seed re-draws the endpoint
}

TEST(Rollout, PercentageZeroExcludesAndHundredOrMoreIncludesWhateverTheBucket) {
  for (const std::string seed : {"a", "b", "c", "d", "e", "f"}) {
    // bucket lies in 0..99, so bucket + 1 still fits in a u8.
    const std::uint8_t bucket = rollout_bucket(endpoint_id(), seed);
    EXPECT_FALSE(inside_rollout(endpoint_id(), {0, seed})) << seed;
    EXPECT_TRUE(inside_rollout(endpoint_id(), {100, seed})) << seed;
    EXPECT_TRUE(inside_rollout(endpoint_id(), {255, seed})) << seed;
    // An endpoint is inside exactly when its bucket is below the percentage: a percentage equal to
    // the bucket leaves it outside, and one more puts it inside.
    EXPECT_FALSE(inside_rollout(endpoint_id(), {bucket, seed})) << seed;
    EXPECT_TRUE(inside_rollout(endpoint_id(), {static_cast<std::uint8_t>(bucket + 1), seed})) << seed;
  }
}

// --- the outcome ---------------------------------------------------------------

TEST(UpdateCheckOutcome, DebugForm) {
  // Tuple-like variants print their text quoted, with quote, backslash and line feed escaped.
  // Struct-like ones print their member names.
  EXPECT_EQ(debug_form(AlreadyLatest{}), "AlreadyLatest");
  EXPECT_EQ(debug_form(SkippedByRollout{}), "SkippedByRollout");
  EXPECT_EQ(debug_form(Eligible{"1.2.3"}), R"(Eligible { target_version: "1.2.3" })");
  EXPECT_EQ(debug_form(FetchFailed{"no signature line"}), R"(FetchFailed("no signature line"))");
  EXPECT_EQ(debug_form(FetchFailed{"a \"b\"\\\n"}), R"(FetchFailed("a \"b\"\\\n"))");
}

// --- the manifest URL ----------------------------------------------------------

TEST(ManifestUrl, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> cdn;
    std::optional<std::string> channel;
    std::string expected;
  };
  const std::string platform(kPlatform);
  // All trailing slashes on the CDN are stripped. An empty CDN leaves only the path, and an empty
  // channel is kept as an empty segment. A channel that is not UTF-8 falls back to stable. An
  // unset VL_UPDATE_CDN uses the built-in server.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::string(default_update_server()) + "/manifest/stable/" + platform + ".json"},
      {"https://cdn.example", std::nullopt, "https://cdn.example/manifest/stable/linux-x86_64.json"},
      {"https://cdn.example/", std::nullopt, "https://cdn.example/manifest/stable/linux-x86_64.json"},
      {"https://cdn.example///", "beta", "https://cdn.example/manifest/beta/linux-x86_64.json"},
      {"", std::nullopt, "/manifest/stable/linux-x86_64.json"},
      {"https://cdn.example", "", "https://cdn.example/manifest//linux-x86_64.json"},
      {"https://cdn.example", "\xff", "https://cdn.example/manifest/stable/linux-x86_64.json"},
  };
  for (const Case& c : cases) {
    // Each row gets its own ScopedTestEnv. A nullopt passed to set() stands for an unset variable,
    // as the failure message's "(unset)" shows.
    testing::ScopedTestEnv env;
    env.set("VL_UPDATE_CDN", c.cdn);
    env.set("VL_UPDATE_CHANNEL", c.channel);
    EXPECT_EQ(manifest_url_from_env(), c.expected) << c.cdn.value_or("(unset)") << " " << c.channel.value_or("(unset)");
  }
}

TEST(ManifestUrl, BuiltInDefaultsAreTheBuildsPlaceholders) {
  // With no trailing slash, joining the server with "/manifest/..." gives exactly one slash.
  EXPECT_TRUE(default_update_server().starts_with("https://"));
  EXPECT_FALSE(default_update_server().ends_with("/"));
  // A development build has no signer's key: every check fails closed.
  EXPECT_TRUE(built_in_update_pubkey().empty() || built_in_update_pubkey().size() == 32);
}

// --- one check against the test update server -------------------------------------

class CheckTest : public ::testing::Test {
 protected:
  // Points at the fake server and uses its public key, so manifests served with serve_manifest
  // pass verification. The 5 s request time-out bounds each check.
  UpdaterConfig config() const {
    return UpdaterConfig{
        .manifest_url = server.url(kManifestPath),
        .current_version = std::string(kVersion),
        .check_interval = kCheckInterval,
        .endpoint_id = endpoint_id(),
        .pubkey = key_bytes(server.public_key()),
        .request_timeout = 5s,
    };
  }

  // Runs the asynchronous check to completion on this test's runtime.
  UpdateCheckOutcome check(const UpdaterConfig& c) { return runtime->block_on(check_for_update(c)); }
  UpdateCheckOutcome check() { return check(config()); }

  // The one-line error of a failed check ("" when it did not fail), having
  // checked its WARN.
  std::string failure(const UpdateCheckOutcome& outcome) const {
    const auto* failed = std::get_if<FetchFailed>(&outcome);
    if (failed == nullptr) return "";
    const auto warns = log.with_message("manifest fetch/verify failed");
    EXPECT_EQ(warns.size(), 1u);
    if (warns.empty()) return failed->error;
    EXPECT_EQ(warns.back().level, Level::Warn);
    EXPECT_EQ(warns.back().target, "vellmark_core::updater");
    EXPECT_EQ(warns.back().field("url"), server.url(kManifestPath));
    const std::string report = warns.back().field("error").value_or("");
    // The logged error is the multi-line chain, so only its leading context, the text before the
    // first ": ", is compared. For "decode manifest JSON: missing field ..." that is "decode
    // manifest JSON". An error with no ": ", such as "no signature line", is compared whole,
    // because find returns npos and substr then takes everything.
    EXPECT_TRUE(report.starts_with(failed->error.substr(0, failed->error.find(": "))));
    return failed->error;
  }

  testing::FakeUpdateServer server;
  // Captures records from debug level up, so the Debug decision messages are visible.
  testing::LogCapture log{"debug"};
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::multi_thread(1));
};

TEST_F(CheckTest, VersionAndRolloutDecideTheOutcome) {
  struct Case {
    const char* name;
    std::string json;
    UpdateCheckOutcome expected;
  };
  // The rows take the running version, kVersion, to be 0.0.57. Only an exact string match is
  // AlreadyLatest, and it wins even at rollout 0, so the version is compared before the rollout.
  // "v0.0.57" and the older 0.0.56 are both Eligible, so any other version string becomes the
  // target.
  const Case cases[] = {
      {"same version", manifest_json("0.0.57", "100"), AlreadyLatest{}},
      {"same version, rollout 0", manifest_json("0.0.57", "0"), AlreadyLatest{}},
      {"leading v", manifest_json("v0.0.57", "100"), Eligible{"v0.0.57"}},
      {"older", manifest_json("0.0.56", "100"), Eligible{"0.0.56"}},
      {"newer", manifest_json("0.1.0", "100"), Eligible{"0.1.0"}},
      {"newer, 255 per cent", manifest_json("0.1.0", "255"), Eligible{"0.1.0"}},
      {"newer, 0 per cent", manifest_json("0.1.0", "0"), SkippedByRollout{}},
  };
  for (const Case& c : cases) {
    log.clear();
    server.serve_manifest(c.json);
    EXPECT_EQ(check(), c.expected) << c.name;
    EXPECT_TRUE(log.with_message("manifest fetch/verify failed").empty()) << c.name;
  }
  const auto requests = server.requests();
  // Exactly one request per check.
  ASSERT_EQ(requests.size(), std::size(cases));
  // Each check is a plain GET of the manifest path.
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kManifestPath);
  EXPECT_FALSE(requests[0].header("X-Vellmark-Endpoint-Id"));  // the update server gets no identity
}

TEST_F(CheckTest, DecisionsAreLoggedWithTheirFields) {
  // Same version: one Debug record carrying the manifest's version.
  server.serve_manifest(manifest_json("0.0.57"));
  check();
  auto latest = log.with_message("already on latest");
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].level, Level::Debug);
  EXPECT_EQ(latest[0].field("version"), "0.0.57");

  // Newer but at 0 per cent: one Debug record carrying the version and the percentage.
  server.serve_manifest(manifest_json("0.1.0", "0"));
  check();
  auto outside = log.with_message("endpoint outside rollout window");
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].level, Level::Debug);
  EXPECT_EQ(outside[0].field("version"), "0.1.0");
  EXPECT_EQ(outside[0].field("percentage"), "0");

  // Without the critical member the Info record reports critical as false, so the member defaults
  // to false. "from" is the running version.
  server.serve_manifest(without(manifest_json("0.1.0"), R"("critical":true)"));
  check();
  auto eligible = log.with_message("endpoint eligible for update");
  ASSERT_EQ(eligible.size(), 1u);
  EXPECT_EQ(eligible[0].level, Level::Info);
  EXPECT_EQ(eligible[0].target, "vellmark_core::updater");
  EXPECT_EQ(eligible[0].field("from"), "0.0.57");
  EXPECT_EQ(eligible[0].field("to"), "0.1.0");
  EXPECT_EQ(eligible[0].field("critical"), "false");
}

TEST_F(CheckTest, RolloutBetweenTheBoundsFollowsTheBucket) {
  // Percentage bucket + 1 must include this endpoint and percentage bucket must exclude it. This
  // is the same boundary as the unit test above, here taken through a whole check.
  const std::uint8_t bucket = rollout_bucket(endpoint_id(), "r1");
  server.serve_manifest(manifest_json("0.1.0", std::to_string(bucket + 1), "r1"));
  EXPECT_EQ(check(), UpdateCheckOutcome(Eligible{"0.1.0"}));
  // With bucket 0 the second manifest would be the 0 per cent case already covered above.
  if (bucket > 0) {
    server.serve_manifest(manifest_json("0.1.0", std::to_string(bucket), "r1"));
    EXPECT_EQ(check(), UpdateCheckOutcome(SkippedByRollout{}));
  }
}

TEST_F(CheckTest, ServerFailuresBecomeFetchFailedWithTheStepsText) {
  const std::string url = server.url(kManifestPath);
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;  // the start of the one-line error
  };
  // A 200 whose body the server breaks off after 10 of its 100 bytes.
  Reply cut = Reply::with(200, std::string(100, 'x'));
  cut.body_bytes_then_close = 10;
  // A 200 whose head is sent but whose body never comes.
  Reply stalled = Reply::with(200, std::string(100, 'x'));
  stalled.stall_after_head = true;
  // An error status is reported with the URL and the status line. It is decided before the body is
  // read, which is why the 404 with an oversized body reports the status and not the size. 599 has
  // no standard reason phrase, so only the number shows. Bodies over kMaxManifestBytes fail while
  // being read.
  const Case cases[] = {
      {"404", Reply::with(404, "no such manifest"),
       "manifest " + url + " returned error status: HTTP status 404 Not Found"},
      {"503", Reply::with(503), "manifest " + url + " returned error status: HTTP status 503 Service Unavailable"},
      {"599", Reply::with(599), "manifest " + url + " returned error status: HTTP status 599"},
      {"no answer", Reply::close_without_answer(), "GET " + url + ": "},
      {"body over the bound", Reply::with(200, std::string(kMaxManifestBytes + 1, 'x')),
       "read manifest body: response body exceeds the limit of 1048576 bytes"},
      {"body cut short", cut, "read manifest body: "},
      {"404 whose body is over the bound", Reply::with(404, std::string(kMaxManifestBytes + 1, 'x')),
       "manifest " + url + " returned error status: HTTP status 404 Not Found"},
  };
  for (const Case& c : cases) {
    log.clear();
    server.serve(c.reply);
    // failure() also checks the single WARN for each row.
    const std::string error = failure(check());
    EXPECT_TRUE(error.starts_with(c.expected)) << c.name << ": " << error;
  }

  // A body that stops coming is bounded by the whole-request time-out (long
  // enough for the head to arrive first on a loaded machine).
  log.clear();
  server.serve(stalled);
  UpdaterConfig quick = config();
  // The expected text shows the time-out still applies while the body is being read, not just up
  // to the head.
  quick.request_timeout = 2s;
  const std::string error = failure(check(quick));
  EXPECT_TRUE(error.starts_with("read manifest body: request timed out")) << error;
}

TEST_F(CheckTest, NoServerAtAllFailsTheGet) {
  UpdaterConfig c = config();
  // No listener is expected on this loopback port, so the connection itself fails and the error
  // names the GET and the URL.
  c.manifest_url = "http://127.0.0.1:1/manifest/stable/linux-x86_64.json";
  const auto outcome = check(c);
  ASSERT_TRUE(std::holds_alternative<FetchFailed>(outcome));
  EXPECT_TRUE(std::get<FetchFailed>(outcome).error.starts_with("GET " + c.manifest_url + ": "))
      << std::get<FetchFailed>(outcome).error;
}

TEST_F(CheckTest, ReadingFailuresAreLoggedWithTheirChainAndTheUrl) {
  // Served as given, with no signature line, so reading fails at the split.
  server.serve_file("{\"version\":\"0.1.0\"}");  // no signature line
  EXPECT_EQ(failure(check()), "no signature line");

  log.clear();
  server.serve_manifest(without(manifest_json(), R"("rollout":{"percentage":100,"seed":"r1"})"));
  const std::string error = failure(check());
  // The one-line form joins the chain with ": " and keeps the decoder's position.
  EXPECT_TRUE(error.starts_with("decode manifest JSON: missing field `rollout` at line 1 column ")) << error;
  const auto warns = log.with_message("manifest fetch/verify failed");
  ASSERT_EQ(warns.size(), 1u);
  // The log field holds the chain in multi-line form: the context first, then each cause under
  // "Caused by:".
  EXPECT_TRUE(warns[0].field("error")->starts_with("decode manifest JSON\n\nCaused by:\n    missing field `rollout`"))
      << *warns[0].field("error");
}

TEST_F(CheckTest, WithoutASignersKeyEveryCheckFails) {
  UpdaterConfig c = config();
  // An empty key fails the check with the key's length error, even though the served manifest is
  // correctly signed.
  c.pubkey.clear();
  server.serve_manifest(manifest_json("0.1.0", "100"));
  EXPECT_EQ(check(c), UpdateCheckOutcome(FetchFailed{"invalid update pubkey: expected 32 bytes, got 0"}));
}

// --- the task --------------------------------------------------------------------

class UpdaterTaskTest : public ::testing::Test {
 protected:
  UpdaterTaskTest() {
    // The task builds its URL from the environment. The two extra slashes must be stripped, which
    // the request targets checked below confirm.
    env.set("VL_UPDATE_CDN", server.base_url() + "//");
    // The checker verifies with the fake server's key.
    options.pubkey = key_bytes(server.public_key());
    options.request_timeout = 5s;
    // The default manifest carries the running version, so each check ends AlreadyLatest.
    server.serve_manifest(manifest_json("0.0.57"));
  }

  // Waits (bounded) for the task's end.
  rt::Outcome finish(const rt::TaskHandle& task) {
    // Bounded at 10 s, so a task that never ends fails the test instead of hanging. On time-out a
    // default Outcome is returned.
    auto waited = runtime->block_on(rt::with_timeout(task.wait(), 10s));
    EXPECT_TRUE(waited) << "the updater did not end";
    return waited ? *waited : rt::Outcome{};
  }

  // Messages of all captured records in order, used to check the task's exact sequence.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : log.records()) out.push_back(r.message);
    return out;
  }

  testing::ScopedTestEnv env;
  testing::FakeUpdateServer server;
  testing::LogCapture log{"debug"};
  std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::multi_thread(2));
  UpdaterOptions options;
};

TEST_F(UpdaterTaskTest, WithoutEndpointIdNoCheckerRunsAndNothingIsLogged) {
  // Both an unset variable and one that is not UTF-8 disable the updater silently: no task is
  // started and no record is logged.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    env.set("VL_ENDPOINT_ID", value);
    auto [wake_tx, wake_rx] = rt::channel<rt::Signal>(4);
    EXPECT_FALSE(spawn_updater(runtime->executor(), std::move(wake_rx), options));
    EXPECT_TRUE(wake_tx.is_closed());  // the receiver was dropped
  }
  EXPECT_TRUE(log.records().empty());
}

TEST_F(UpdaterTaskTest, EndpointIdThatIsNoUuidWarnsOnceAndRunsNoChecker) {
  // A value that is readable text but no UUID is the case that warns.
  env.set("VL_ENDPOINT_ID", "not-a-uuid");
  auto [wake_tx, wake_rx] = rt::channel<rt::Signal>(4);
  EXPECT_FALSE(spawn_updater(runtime->executor(), std::move(wake_rx), options));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  // The warning comes from the top-level target, not the updater's own.
  EXPECT_EQ(records[0].target, "vellmark_core");
  EXPECT_EQ(records[0].message, "VL_ENDPOINT_ID is not a valid UUID; auto-updater disabled");
  EXPECT_EQ(records[0].field("raw"), "not-a-uuid");
}

TEST_F(UpdaterTaskTest, EachWakeCausesOneCheckAndTheClosedChannelEndsTheTask) {
  // The braced UUID form is accepted.
  env.set("VL_ENDPOINT_ID", "{" + std::string(kEndpointId) + "}");
  auto [wake_tx, wake_rx] = rt::channel<rt::Signal>(4);
  auto task = spawn_updater(runtime->executor(), std::move(wake_rx), options);
  ASSERT_TRUE(task);
  // Two signals are queued before the task handles any. The channel holds 4, so neither send fails
  // for lack of room.
  ASSERT_TRUE(wake_tx.try_send(rt::Signal{}));
  ASSERT_TRUE(wake_tx.try_send(rt::Signal{}));
  { const auto last_sender = std::move(wake_tx); }

  // The only sender was moved into a block-scoped constant and destroyed at the brace above,
  // closing the channel with both signals still queued. The task still handles both wakes before
  // it notices the closure, then returns on its own rather than being cancelled.
  EXPECT_TRUE(finish(*task).returned());
  // No check at start: exactly one per wake, at the URL without the extra '/'.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, kManifestPath);
  // Each wake logs its reason, the decision and a finish record. No tick appears, so the default
  // interval does not elapse during this test.
  const std::vector<std::string> expected = {
      "updater woken by signal", "already on latest", "update check finished",
      "updater woken by signal", "already on latest", "update check finished",
      "updater wake channel closed; exiting"};
  EXPECT_EQ(messages(), expected);
  const auto finished = log.with_message("update check finished");
  EXPECT_EQ(finished[0].field("outcome"), "AlreadyLatest");
  EXPECT_EQ(finished[0].level, Level::Debug);
  const auto exiting = log.with_message("updater wake channel closed; exiting");
  EXPECT_EQ(exiting[0].level, Level::Info);
  EXPECT_EQ(exiting[0].target, "vellmark_core::updater");
}

TEST_F(UpdaterTaskTest, FirstCheckComesAfterOnePeriod) {
  env.set("VL_ENDPOINT_ID", std::string(kEndpointId));
  // A short interval makes ticks come quickly. The manifest at 0 per cent makes each check end
  // SkippedByRollout.
  options.check_interval = 50ms;
  server.serve_manifest(manifest_json("0.1.0", "0"));
  auto [wake_tx, wake_rx] = rt::channel<rt::Signal>(4);
  const auto started = std::chrono::steady_clock::now();
  auto task = spawn_updater(runtime->executor(), std::move(wake_rx), options);
  ASSERT_TRUE(task);

  // Two requests, arriving at least two intervals after start, show that the first check waits a
  // full interval rather than running at once.
  ASSERT_TRUE(server.wait_for_requests(2, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * options.check_interval);
  // wake_tx is still alive, so the task would keep running. abort() stops it, and finish() reports
  // it as cancelled.
  task->abort();
  EXPECT_TRUE(finish(*task).cancelled());
  const auto ticks = log.with_message("updater slow-tick");
  ASSERT_GE(ticks.size(), 2u);
  EXPECT_EQ(ticks[0].level, Level::Debug);
  EXPECT_EQ(log.with_message("update check finished")[0].field("outcome"), "SkippedByRollout");
  // No signal was sent, so every check came from the interval.
  EXPECT_TRUE(log.with_message("updater woken by signal").empty());
}

TEST_F(UpdaterTaskTest, ClosedSignalReceiverIsClosed) {
  // closed_signal_receiver() yields a receiver whose channel is already closed.
  const SignalReceiver closed = closed_signal_receiver();
  EXPECT_TRUE(closed.is_closed());
  env.set("VL_ENDPOINT_ID", std::string(kEndpointId));
  // With a closed receiver the task exits at once. It logs only its exit message and makes no
  // request, so no check runs at start.
  auto task = spawn_updater(runtime->executor(), closed_signal_receiver(), options);
  ASSERT_TRUE(task);
  EXPECT_TRUE(finish(*task).returned());
  EXPECT_EQ(messages(), std::vector<std::string>{"updater wake channel closed; exiting"});
  EXPECT_EQ(server.requests().size(), 0u);
}

}  // namespace
}  // namespace vellmark::core::updater
