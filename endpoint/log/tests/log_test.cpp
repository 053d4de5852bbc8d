/*
 * Tests the logging core: the VL_LOG filter syntax and its fallbacks, the line layout with field
 * quoting, control-character escaping and colour, the NO_COLOR rule, delivery through the
 * process-wide subscriber, and the memory and stream sinks. Tests driven by the environment run
 * inside ScopedTestEnv. Subscriber tests use LogCapture, whose filter string decides what reaches
 * its records. InstallKeepsTheFirstOne swaps the subscriber out with exchange and restores it at
 * the end.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "endpoint/log/filter.h"
#include "endpoint/log/log.h"
#include "endpoint/log/sinks.h"
#include "endpoint/text/escape.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::log {
namespace {

TEST(Filter, FromTheVariableWithItsFallbacks) {
  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      // unset: "info"
      {std::nullopt, Level::Info, "vellmark_core", true},
      {std::nullopt, Level::Debug, "vellmark_core", false},
      // set but empty, or only commas: no directives, nothing passes
      {"", Level::Error, "vellmark_core", false},
      {",,", Level::Error, "vellmark_core", false},
      // a bare level, any case, blanks around pieces allowed
      {"debug", Level::Debug, "vellmark_helper", true},
      {"debug", Level::Trace, "vellmark_helper", false},
      {" WARN , ", Level::Warn, "x", true},
      {" WARN , ", Level::Info, "x", false},
      // a target covers itself and its :: descendants, nothing else
      {"vellmark_core=debug", Level::Debug, "vellmark_core", true},
      {"vellmark_core=debug", Level::Debug, "vellmark_core::scheduler", true},
      {"vellmark_core=debug", Level::Debug, "vellmark_core_extra", false},
      {"vellmark_core=debug", Level::Error, "vellmark_helper", false},
      // the longest matching target decides, then the bare level
      {"warn,vellmark_core=info,vellmark_core::net=trace", Level::Trace, "vellmark_core::net::heartbeat", true},
      {"warn,vellmark_core=info,vellmark_core::net=trace", Level::Debug, "vellmark_core::scheduler", false},
      {"warn,vellmark_core=info,vellmark_core::net=trace", Level::Info, "vellmark_core::scheduler", true},
      {"warn,vellmark_core=info,vellmark_core::net=trace", Level::Info, "vellmark_helper", false},
      {"info,vellmark_core=off", Level::Error, "vellmark_core", false},
      {"off", Level::Error, "vellmark_core", false},
      // one bad directive among good ones: the whole filter is "info"
      {"debug,vellmark_core=loud", Level::Debug, "vellmark_core", false},
      {"debug,vellmark_core=loud", Level::Info, "vellmark_core", true},
      {"trace,bogus", Level::Info, "x", true},
      {"trace,bogus", Level::Debug, "x", false},
      {"=debug", Level::Info, "x", true},
      {"a b=debug", Level::Debug, "a b", false},
      {"vellmark_core::=debug", Level::Debug, "vellmark_core", false},
      // not UTF-8: "info"
      {"debug,\xff", Level::Debug, "x", false},
      {"debug,\xff", Level::Info, "x", true},
  };
  // As a worked case, with "warn,vellmark_core=info,vellmark_core::net=trace" the target
  // vellmark_core::scheduler matches only vellmark_core, so Info passes and Debug does not. The
  // target vellmark_helper matches no target and falls back to warn.
  vellmark::testing::ScopedTestEnv env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? "VL_LOG=\"" + *c.value + "\" " + c.target : std::string("unset"));
    // A nullopt value unsets the variable, so each case starts from exactly the value it names.
    env.set(kFilterVariable, c.value);
    // from_env reads the variable again for each case, so no filter carries over between cases.
    EXPECT_EQ(Filter::from_env().enabled(c.level, c.target), c.passes);
  }
}

TEST(Filter, ParseNamesTheBadDirective) {
  const auto bad = Filter::parse("info,core=verbose");
  ASSERT_FALSE(bad);
  // The error quotes the directive as written, so the user sees which piece failed.
  EXPECT_EQ(bad.error(), "invalid log filter directive: core=verbose");
  EXPECT_EQ(Filter::parse("info,core=debug")->max_level(), static_cast<std::uint8_t>(Level::Debug));
  // An empty string parses to a filter with no directives, whose maximum level is 0.
  EXPECT_EQ(Filter::parse("")->max_level(), 0);
}

// One fixed time for all format tests, so the expected lines can spell out the stamp.
Event sample(std::span<const Field> fields) {
  // 2026-03-01T08:15:02.250123Z
  const auto time = std::chrono::system_clock::time_point(std::chrono::microseconds(1772352902250123));
  return Event{time, Level::Info, "vellmark_core", "vellmark-core starting", fields};
}

TEST(Format, LineLayoutAndFieldValues) {
  // The text field mixes a quote, a newline and a backslash, so the expected line shows each one
  // escaped inside the quotes; integers, negatives and truth values stay bare.
  const Field fields[] = {{"version", "0.0.57"}, {"tick", 2}, {"delta", -3}, {"ok", true},
                          {"err", "load family key: \"x\"\nCaused by:\\"}};
  EXPECT_EQ(format_line(sample(fields), false),
            "2026-03-01T08:15:02.250123Z  INFO vellmark_core: vellmark-core starting version=\"0.0.57\" tick=2 "
            "delta=-3 ok=true err=\"load family key: \\\"x\\\"\\nCaused by:\\\\\"");

  const Event warn{sample({}).time, Level::Warn, "t", "two\nlines", {}};
  // The message is escaped as well, but it is not quoted.
  EXPECT_EQ(format_line(warn, false), "2026-03-01T08:15:02.250123Z  WARN t: two\\nlines");
}

// Every control a terminal obeys is escaped, in the message and in text
// fields: C0, DEL, the C1 controls U+0080 to U+009F (CSI, OSC, ST, NEL), and
// bytes 0x80 to 0x9F outside a UTF-8 character, which an 8-bit terminal
// takes as the same controls. Other text, U+011B (bytes C4 9B) among it,
// is kept.
TEST(Format, EveryTerminalControlIsEscaped) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\x1b[2J\x07\x7f", "\\u{1b}[2J\\u{7}\\u{7f}"},
      {"\xc2\x9b" "2J \xc2\x9d" "0;t\xc2\x9c \xc2\x85 \xc2\x80 \xc2\x9f",
       "\\u{9b}2J \\u{9d}0;t\\u{9c} \\u{85} \\u{80} \\u{9f}"},
      {"raw \x9b" "2J \x9d \x80 \xc2", "raw \\x9b2J \\x9d \\x80 \xc2"},
      {"\xc2\xa0 \xc4\x9b \xe2\x80\x9c \xf0\x9f\x98\x80", "\xc2\xa0 \xc4\x9b \xe2\x80\x9c \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    // Each case is checked through escape_controls alone and through format_line in both the
    // message and a text field, so every path escapes alike. In the third case, the lone trailing
    // lead byte is kept unchanged.
    EXPECT_EQ(text::escape_controls(c.in), c.out);
    const Field fields[] = {{"id", c.in}};
    const Event event{sample({}).time, Level::Info, "t", c.in, fields};
    EXPECT_EQ(format_line(event, false), "2026-03-01T08:15:02.250123Z  INFO t: " + c.out + " id=\"" + c.out + "\"");
  }
}

TEST(Format, ColourOnlyWhenAsked) {
  const Field fields[] = {{"tick", 1}};
  const auto plain = format_line(sample(fields), false);
  const auto coloured = format_line(sample(fields), true);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  // The level piece carries its colour code before the padded name and the reset after it.
  EXPECT_NE(coloured.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << coloured;
  // Stripping the escape sequences gives the plain line back.
  std::string stripped;
  for (std::size_t i = 0; i < coloured.size(); ++i) {
    if (coloured[i] == '\x1b') {
      // Skips from ESC to the next 'm', which ends every sequence format_line emits; the loop's
      // increment then steps past the 'm'.
      i = coloured.find('m', i);
      continue;
    }
    stripped += coloured[i];
  }
  EXPECT_EQ(stripped, plain);
}

TEST(Format, NoColorMustBeNonEmptyToTurnColourOff) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true}, {"1", false}, {"false", false}};
  vellmark::testing::ScopedTestEnv env;
  // A set but empty NO_COLOR keeps colour, while any non-empty value, even "false", turns it off.
  for (const auto& [value, colour] : cases) {
    env.set("NO_COLOR", value);
    EXPECT_EQ(colour_from_env(), colour) << value.value_or("<unset>");
  }
}

TEST(Subscriber, FilteredEventsReachNoSink) {
  // Only vellmark_core and its descendants pass, at debug and above, so of the three calls below
  // only the debug one is recorded.
  vellmark::testing::LogCapture log("vellmark_core=debug");
  constexpr Logger core{"vellmark_core::scheduler"};
  constexpr Logger helper{"vellmark_helper"};
  core.debug("scheduler tick complete", {{"outcome", "Paused"}});
  core.trace("too verbose");
  helper.error("not covered");
  // enabled() answers from the same filter, so it agrees with what was recorded.
  EXPECT_FALSE(core.enabled(Level::Trace));
  EXPECT_TRUE(core.enabled(Level::Debug));
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "vellmark_core::scheduler");
  EXPECT_EQ(records[0].level, Level::Debug);
  EXPECT_EQ(records[0].field("outcome"), "Paused");
}

TEST(Subscriber, ManyThreadsLogAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kEach = 300;
  vellmark::testing::LogCapture log("info");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // The fields are views of the loop's own values, valid for the length of the emit call.
      for (int i = 0; i < kEach; ++i) emit(Level::Info, "vellmark_core", "tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads of 300 calls give 2400 records; any record lost under contention would lower the
  // count.
  EXPECT_EQ(log.records().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(MemorySink, WaitForReturnsOnceEnoughRecordsArriveAndGivesUpAfterItsBound) {
  vellmark::testing::LogCapture log("info");
  std::thread writer([] {
    // Emits wanted, other, wanted, so two records carry "wanted".
    for (int i = 0; i < 3; ++i) emit(Level::Info, "t", i == 1 ? "other" : "wanted");
  });
  // This may return before the writer is done, since it only needs two matching records.
  EXPECT_TRUE(log.wait_for("wanted", 2));
  writer.join();
  // Only two such records exist, so asking for three times out after 1 ms and returns false.
  EXPECT_FALSE(log.wait_for("wanted", 3, std::chrono::milliseconds(1)));
}

TEST(Subscriber, InstallKeepsTheFirstOne) {
  // Removing the current subscriber first lets install succeed; the saved one is put back at the
  // end so later tests keep their logging.
  auto saved = exchange(nullptr);
  auto first = std::make_shared<MemorySink>();
  EXPECT_TRUE(install(Subscriber{Filter::info(), {first}}));
  // The second install is refused, and the first sink stays the one that events reach.
  EXPECT_FALSE(install(Subscriber{Filter::info(), {std::make_shared<MemorySink>()}}));
  emit(Level::Info, "t", "kept");
  EXPECT_EQ(first->records().size(), 1u);
  exchange(std::move(saved));
}

TEST(StreamSink, WritesOneLinePerEvent) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  StreamSink sink(false, file);
  const Field fields[] = {{"path", "/tmp/x.png"}};
  sink.write(sample(fields));
  sink.write(sample({}));
  // Rewinds so the read starts at the first byte written.
  std::rewind(file);
  char buffer[512] = {};
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
  std::fclose(file);
  // Each event is one line ending in '\n'; a field-less event ends right after its message.
  EXPECT_EQ(std::string(buffer, n),
            "2026-03-01T08:15:02.250123Z  INFO vellmark_core: vellmark-core starting path=\"/tmp/x.png\"\n"
            "2026-03-01T08:15:02.250123Z  INFO vellmark_core: vellmark-core starting\n");
}

}  // namespace
}  // namespace vellmark::endpoint::log
