#include "core/policy_config.h"

#include <gtest/gtest.h>

#include <string>

namespace vellmark::core::policy_config {
namespace {

// The six required keys; `extra` is spliced in before the closing brace.
std::string config_text(std::string_view extra = "") {
  return std::string(R"({"taxonomy":{"version":3,"categories":[{"id":"self_harm","label":"Self-harm","guidance":"g"}]},)"
                     R"("blocklists":[{"id":"b1","label":"Games","entries":[{"domain":"games.example"},)"
                     R"({"url_pattern":"*://x.example/*"}]}],)"
                     R"("cadence":{"active_seconds":60,"idle_seconds":600},"active_hours":["08:00","20:00"],)"
                     R"("byok":{"provider":"openai","model":"gpt"},"retention_days":30)") +
         std::string(extra) + "}";
}

std::string reason_of(std::string_view text) {
  const auto r = plaintext_config_from_json(text);
  return r ? "ok" : r.error().reason;
}

TEST(PolicyConfig, RequiredKeysAloneTakeEveryDefaultAndWriteAllNineKeys) {
  const auto config = plaintext_config_from_json(config_text());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->exceptions.empty());
  EXPECT_TRUE(config->collection_enabled);
  EXPECT_TRUE(config->schedule.empty());
  EXPECT_EQ(config->byok.endpoint, std::nullopt);
  EXPECT_EQ(config->blocklists[0].entries,
            (std::vector<BlocklistEntry>{Domain{"games.example"}, UrlPattern{"*://x.example/*"}}));

  EXPECT_EQ(plaintext_config_to_json(*config),
            R"({"taxonomy":{"version":3,"categories":[{"id":"self_harm","label":"Self-harm","guidance":"g"}]},)"
            R"("blocklists":[{"id":"b1","label":"Games","entries":[{"domain":"games.example"},)"
            R"({"url_pattern":"*://x.example/*"}]}],"exceptions":[],)"
            R"("cadence":{"active_seconds":60,"idle_seconds":600},"active_hours":["08:00","20:00"],)"
            R"("byok":{"provider":"openai","model":"gpt","endpoint":null},"retention_days":30,)"
            R"("collection_enabled":true,"schedule":{"monday":[],"tuesday":[],"wednesday":[],)"
            R"("thursday":[],"friday":[],"saturday":[],"sunday":[]}})");
}

TEST(PolicyConfig, FullRecordRoundTripsThroughTheWriter) {
  const auto config = plaintext_config_from_json(config_text(
      R"(,"exceptions":["ok.example"],"collection_enabled":false,"notes":{"any":[1,2]},)"
      R"("schedule":{"monday":[{"from":"8:00","to":"17:30:15.250"}],"sunday":[{"from":"22:00","to":"06:00"}]})"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->exceptions, std::vector<std::string>{"ok.example"});
  EXPECT_FALSE(config->collection_enabled);
  ASSERT_EQ(config->schedule.monday.size(), 1u);
  EXPECT_EQ(config->schedule.monday[0].from, (TimeOfDay{8, 0, 0, 0}));
  EXPECT_EQ(config->schedule.monday[0].to, (TimeOfDay{17, 30, 15, 250'000'000}));

  const std::string written = plaintext_config_to_json(*config);
  EXPECT_NE(written.find(R"("monday":[{"from":"08:00:00","to":"17:30:15.250"}])"), std::string::npos) << written;
  EXPECT_EQ(written.find("notes"), std::string::npos);
  const auto again = plaintext_config_from_json(written);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *config);
  EXPECT_EQ(plaintext_config_to_json(*again), written);
}

TEST(PolicyConfig, ReadsTheArrayFormOfEveryRecord) {
  const auto config = plaintext_config_from_json(
      R"([[1,[["c","C","g"]]],[["b","B",[{"domain":"d"}]]],["e"],[5,50],["a","b"],["anthropic","m",null],7,)"
      R"(true,[[["9:00","10:00"]]]])");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->taxonomy.categories[0], (HarmCategory{"c", "C", "g"}));
  EXPECT_EQ(config->cadence, (Cadence{5, 50}));
  EXPECT_EQ(config->schedule.monday, (std::vector<TimeWindow>{{{9, 0, 0, 0}, {10, 0, 0, 0}}}));

  // Defaults fill what a short array does not reach.
  const auto short_form = plaintext_config_from_json(
      R"([[1,[]],[],[],[5,50],["a","b"],["anthropic","m"],7])");
  ASSERT_TRUE(short_form) << short_form.error().message();
  EXPECT_TRUE(short_form->collection_enabled);
  EXPECT_EQ(short_form->byok.endpoint, std::nullopt);
}

TEST(PolicyConfig, RefusesBadInputWithTheReaderTexts) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::string entry_pre = R"({"taxonomy":{"version":1,"categories":[]},"blocklists":[{"id":"b","label":"l","entries":[)";
  const std::string entry_post = R"(]}],"cadence":[1,1],"active_hours":["",""],"byok":["p","m"],"retention_days":1})";
  const Case cases[] = {
      {"{}", "missing field `taxonomy`"},
      {R"({"taxonomy":{"version":1,"categories":[]},"blocklists":[],"active_hours":["",""],"retention_days":1})",
       "missing field `cadence`"},
      {config_text(R"(,"byok":{"provider":"openai","model":"gpt"})"), "duplicate field `byok`"},
      {config_text(R"(,"collection_enabled":null)"), "invalid type: null, expected a boolean"},
      {config_text(R"(,"exceptions":null)"), "invalid type: null, expected a sequence"},
      {config_text(R"(,"exceptions":[1])"), "invalid type: integer `1`, expected a string"},
      {R"("config")", "invalid type: string \"config\", expected struct PlaintextConfig"},
      {R"({"taxonomy":[]})", "invalid length 0, expected struct HarmsTaxonomy with 2 elements"},
      {R"({"taxonomy":{"version":1,"categories":[["id","label"]]}})",
       "invalid length 2, expected struct HarmCategory with 3 elements"},
      {R"({"taxonomy":{"version":1,"categories":[{"id":1}]}})", "invalid type: integer `1`, expected a string"},
      {R"({"taxonomy":{"version":1,"categories":7}})", "invalid type: integer `7`, expected a sequence"},
      {R"({"taxonomy":true})", "invalid type: boolean `true`, expected struct HarmsTaxonomy"},
      {R"({"blocklists":[7]})", "invalid type: integer `7`, expected struct Blocklist"},
      {R"({"blocklists":[["id"]]})", "invalid length 1, expected struct Blocklist with 3 elements"},
      {R"({"cadence":[1]})", "invalid length 1, expected struct Cadence with 2 elements"},
      {R"({"cadence":{"active_seconds":"1"}})", "invalid type: string \"1\", expected u32"},
      {R"({"cadence":"x"})", "invalid type: string \"x\", expected struct Cadence"},
      {R"({"byok":["p"]})", "invalid length 1, expected struct ByokProvider with 3 elements"},
      {R"({"byok":{"provider":"p","model":"m","endpoint":3}})", "invalid type: integer `3`, expected a string"},
      {R"({"byok":null})", "invalid type: null, expected struct ByokProvider"},
      {R"({"schedule":[]})", "missing field `taxonomy`"},
      {R"({"schedule":7})", "invalid type: integer `7`, expected struct WeeklySchedule"},
      {R"({"schedule":[[],[],[],[],[],[],[],[]]})", "trailing characters"},
      {R"({"schedule":{"monday":[{"from":"8:00"}]}})", "missing field `to`"},
      {R"({"schedule":{"monday":[["8:00"]]}})", "invalid length 1, expected struct TimeWindow with 2 elements"},
      {R"({"schedule":{"monday":[{"from":"x","to":"9:00"}]}})", "input contains invalid characters"},
      {R"({"schedule":{"monday":[{"from":800,"to":"9:00"}]}})",
       "invalid type: integer `800`, expected a formatted time string"},
      {R"({"schedule":{"monday":"8:00"}})", "invalid type: string \"8:00\", expected a sequence"},
      {R"({"schedule":{"monday":[7]}})", "invalid type: integer `7`, expected struct TimeWindow"},
      {R"({"active_hours":["08:00"]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"active_hours":[]})", "invalid length 0, expected a tuple of size 2"},
      {R"({"active_hours":["a","b","c"]})", "trailing characters"},
      {R"({"active_hours":"08:00-20:00"})", "invalid type: string \"08:00-20:00\", expected a tuple of size 2"},
      {config_text(R"(,"active_hours":["not","times"])"), "duplicate field `active_hours`"},
      {R"({"retention_days":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"retention_days":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"retention_days":30.5})", "invalid type: floating point `30.5`, expected u32"},
      {R"({"retention_days":"30"})", "invalid type: string \"30\", expected u32"},
      {config_text() + "x", "trailing characters"},
      {config_text() + " \n\t", "ok"},
      {config_text().substr(0, 43), "EOF while parsing a string"},
      {"", "EOF while parsing a value"},
      // blocklist entries
      {entry_pre + R"("games.example")" + entry_post, "data did not match any variant of untagged enum BlocklistEntry"},
      {entry_pre + "{}" + entry_post, "data did not match any variant of untagged enum BlocklistEntry"},
      {entry_pre + R"({"domain":5})" + entry_post, "data did not match any variant of untagged enum BlocklistEntry"},
      {entry_pre + R"({"domain":null})" + entry_post, "data did not match any variant of untagged enum BlocklistEntry"},
      {entry_pre + R"(["d"])" + entry_post, "data did not match any variant of untagged enum BlocklistEntry"},
      {entry_pre + R"({"domain":"a","domain":"b"})" + entry_post,
       "data did not match any variant of untagged enum BlocklistEntry"},
      {entry_pre + R"({"domain":"a","color":"red"})" + entry_post, "ok"},
      {entry_pre + R"({"url_pattern":"u","domain":"d"})" + entry_post, "ok"},
      {entry_pre + R"({"domain":5,"url_pattern":"u"})" + entry_post, "ok"},
      {entry_pre + R"({"domain":tru})" + entry_post, "expected ident"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_of(c.text), c.reason) << c.text;
}

TEST(PolicyConfig, EveryMessageEndsWithThePosition) {
  const auto r = plaintext_config_from_json("{\n  \"taxonomy\": {\"version\": 1, \"categories\": []},\n  \"byok\": 1\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `1`, expected struct ByokProvider at line 3 column 11");
  EXPECT_EQ(plaintext_config_from_json("{}").error().message(), "missing field `taxonomy` at line 1 column 2");
}

TEST(PolicyConfig, BlocklistEntryPicksTheFirstVariantThatFits) {
  const std::string text = config_text().replace(config_text().find(R"({"domain":"games.example"})"), 26,
                                                  R"({"url_pattern":"u","domain":"d"},{"domain":5,"url_pattern":"u"})");
  const auto config = plaintext_config_from_json(text);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->blocklists[0].entries[0], BlocklistEntry(Domain{"d"}));
  EXPECT_EQ(config->blocklists[0].entries[1], BlocklistEntry(UrlPattern{"u"}));
}

TEST(PolicyConfig, ByteReaderChecksUtf8OfKeptText) {
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string good = config_text(",\"notes\":\"\xFF\"");
  EXPECT_TRUE(plaintext_config_from_bytes(bytes(good)));
  const std::string bad = config_text(",\"exceptions\":[\"a\xC3(\"]");
  const auto r = plaintext_config_from_bytes(bytes(bad));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "invalid unicode code point");
}

TEST(PolicyConfig, ReadsAndWritesTimesOfDay) {
  struct Case {
    std::string_view text;
    std::string_view written;  // or the parser's failure
  };
  const Case cases[] = {
      {"8:00", "08:00:00"},
      {"08:00", "08:00:00"},
      {" 8 : 05 ", "08:05:00"},
      {"17:30:15.250", "17:30:15.250"},
      {"17:30:15.000250", "17:30:15.000250"},
      {"17:30:15.000000250", "17:30:15.000000250"},
      {"17:30:15.1234567891", "17:30:15.123456789"},
      {"17:30:15.0", "17:30:15"},
      {"23:59:60", "23:59:60"},
      {"23:59:60.5", "23:59:60.500"},
      {"0:0", "00:00:00"},
      {"24:00", "input is out of range"},
      {"12:60", "input is out of range"},
      {"12:00:61", "input is out of range"},
      {"08:00x", "trailing input"},
      {"08:00:", "trailing input"},
      {"08:00:00.", "trailing input"},
      {"08:000", "trailing input"},
      {"08", "premature end of input"},
      {"08:", "premature end of input"},
      {"", "premature end of input"},
      {"x8:00", "input contains invalid characters"},
      {"08-00", "input contains invalid characters"},
      {"08:x0", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    const auto t = parse_time_of_day(c.text);
    EXPECT_EQ(t ? format_time_of_day(*t) : t.error(), c.written) << c.text;
  }
}

TEST(PolicyConfig, DecodesBase64Fields) {
  json::Reader ok(R"("AAH/")");
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(base64_bytes_from_json(ok, out));
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 1, 255}));

  json::Reader not_string("5");
  EXPECT_FALSE(base64_bytes_from_json(not_string, out));
  EXPECT_EQ(not_string.error().reason, "invalid type: integer `5`, expected a string");

  json::Reader bad(R"("QR==")");
  EXPECT_FALSE(base64_bytes_from_json(bad, out));
  EXPECT_EQ(bad.error().line, 1u);
  EXPECT_EQ(bad.error().column, 6u);
  EXPECT_FALSE(bad.error().reason.empty());

  EXPECT_EQ(json::to_json(Base64Bytes{{0, 1, 255}}), R"("AAH/")");
}

}  // namespace
}  // namespace vellmark::core::policy_config
