/*
 * Tests DailyFileSink and resolve_log_dir in a scratch environment. The cases cover file naming by
 * UTC date, appending across runs, switching files at UTC midnight, a bounded queue that never
 * makes a logging thread wait, shutdown with a stuck writer, open failures and creation of the log
 * folder. Timing is driven through DailyFileOptions: a hand-moved clock decides the file's date,
 * and the before_write hook, called on the writer with each line's text, lets a test pause the
 * writer at a chosen line using semaphores. Tests that read the file call shutdown first, since it
 * writes out whatever is still queued.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "endpoint/log/daily_file.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// Builds a UTC time point from a calendar day plus an offset within it; an offset of 24h lands on
// the start of the next day.
system_clock::time_point utc(int y, unsigned m, unsigned d, std::chrono::seconds time_of_day) {
  return std::chrono::sys_days{std::chrono::year{y} / m / d} + time_of_day;
}

// A clock the test moves by hand.
struct FakeClock {
  // The count is atomic because the writer thread reads it through fn() while the test thread
  // moves it.
  std::atomic<system_clock::rep> now;
  explicit FakeClock(system_clock::time_point t) : now(t.time_since_epoch().count()) {}
  void set(system_clock::time_point t) { now = t.time_since_epoch().count(); }
  // The returned clock captures this, so the FakeClock must outlive the sink; each test declares
  // it before the sink, so it is destroyed after the sink.
  DailyFileOptions::Clock fn() {
    return [this] { return system_clock::time_point(system_clock::duration(now.load())); };
  }
};

// An empty clock keeps DailyFileOptions' own clock. The one-second drain timeout bounds how long
// shutdown waits in tests that keep it.
DailyFileOptions options(DailyFileOptions::Clock clock,
                         std::function<void(std::string_view)> before_write = {},
                         std::chrono::milliseconds drain_timeout = 1000ms) {
  DailyFileOptions o;
  if (clock) o.clock = std::move(clock);
  o.before_write = std::move(before_write);
  o.drain_timeout = drain_timeout;
  return o;
}

void log_line(DailyFileSink& sink, std::string_view message) {
  const Field fields[] = {{"n", 1}};
  // The event's own time is the real now; the file it lands in follows the sink's clock, which is
  // what the date tests move.
  sink.write(Event{system_clock::now(), Level::Info, "vellmark_core", message, fields});
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  // Each line comes back without its '\n', so the sizes checked below are counts of lines written.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(DailyFile, NameCarriesTheUtcDate) {
  EXPECT_EQ(daily_file_name(utc(2026, 3, 1, 0s)), "vellmark-core.log.2026-03-01");
  // One second before the day's end still names that day, while a full 24 hours names the next.
  EXPECT_EQ(daily_file_name(utc(2026, 3, 1, 24h - 1s)), "vellmark-core.log.2026-03-01");
  EXPECT_EQ(daily_file_name(utc(2026, 3, 1, 24h)), "vellmark-core.log.2026-03-02");
}

TEST(DailyFile, TwoRunsOnOneDayAppendToTheSameFileWithoutColour) {
  testing::ScopedTestEnv env;
  std::filesystem::create_directories(env.log_dir());
  FakeClock clock(utc(2026, 3, 1, 12h));
  for (const char* message : {"first run", "second run"}) {
    // Opening a second sink on the same day must append to the first run's file, not replace it.
    auto sink = DailyFileSink::open(env.log_dir(), options(clock.fn()));
    ASSERT_TRUE(sink) << sink.error().report();
    log_line(**sink, message);
    (*sink)->shutdown();
  }
  const auto lines = read_lines(env.log_dir() / "vellmark-core.log.2026-03-01");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO vellmark_core: first run n=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("INFO vellmark_core: second run n=1"), std::string::npos) << lines[1];
  // The file sink writes the uncoloured layout, so no ESC byte may appear.
  for (const auto& line : lines) EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
}

TEST(DailyFile, FirstLineAfterUtcMidnightOpensTheNextDaysFile) {
  testing::ScopedTestEnv env;
  std::filesystem::create_directories(env.log_dir());
  FakeClock clock(utc(2026, 2, 28, 24h - 1s));
  std::counting_semaphore<> written(0);
  auto sink = DailyFileSink::open(
      env.log_dir(), options(clock.fn(), [&](std::string_view) { written.release(); }));
  ASSERT_TRUE(sink) << sink.error().report();
  log_line(**sink, "before midnight");
  // The hook has run, so the writer has already taken this line and picked its date. Moving the
  // clock any earlier could send this line to the next day's file.
  written.acquire();  // its date is taken; now move past midnight
  clock.set(utc(2026, 3, 1, 1s));
  log_line(**sink, "after midnight");
  written.acquire();
  clock.set(utc(2026, 3, 1, 2s));
  // This line is not waited on; shutdown writes it out before the files are read.
  log_line(**sink, "later");
  (*sink)->shutdown();

  const auto old_day = read_lines(env.log_dir() / "vellmark-core.log.2026-02-28");
  const auto new_day = read_lines(env.log_dir() / "vellmark-core.log.2026-03-01");
  ASSERT_EQ(old_day.size(), 1u);
  EXPECT_NE(old_day[0].find("before midnight"), std::string::npos);
  ASSERT_EQ(new_day.size(), 2u);
  EXPECT_NE(new_day[0].find("after midnight"), std::string::npos);
  EXPECT_NE(new_day[1].find("later"), std::string::npos);
}

// Holds the writer inside its first line until released. Shared with the
// writer, which may still be waking up when the test ends.
struct HeldWriter {
  std::binary_semaphore entered{0};
  std::binary_semaphore release{0};
  std::atomic<bool> first{true};
};

// Only the first call blocks, because the exchange lets exactly one caller through the gate. The
// captured shared_ptr keeps HeldWriter alive as long as the hook.
std::function<void(std::string_view)> hold_first_line(std::shared_ptr<HeldWriter> held) {
  return [held](std::string_view) {
    if (held->first.exchange(false)) {
      held->entered.release();
      held->release.acquire();
    }
  };
}

TEST(DailyFile, AFloodNeverWaitsOnTheWriterAndDropsPastTheQueueBound) {
  testing::ScopedTestEnv env;
  std::filesystem::create_directories(env.log_dir());
  FakeClock clock(utc(2026, 3, 1, 12h));
  auto held = std::make_shared<HeldWriter>();
  auto sink = DailyFileSink::open(
      env.log_dir(), options(clock.fn(), hold_first_line(held), 60s));
  ASSERT_TRUE(sink) << sink.error().report();
  log_line(**sink, "held");
  held->entered.acquire();  // the writer is stuck on its first line

  constexpr int kThreads = 8;
  // That is 300,000 lines in all, 37,500 per thread, all sent while the writer is held.
  constexpr int kPerThread = 300'000 / kThreads;
  auto flood = std::async(std::launch::async, [&] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerThread; ++i) log_line(**sink, "flood");
      });
    }
  });
  // If any write() blocked on the stuck writer, the flood could not finish before release, and
  // this wait would time out.
  const bool finished_while_held = flood.wait_for(60s) == std::future_status::ready;
  // The writer is released only after the check, so the measured time covers logging while the
  // writer is held.
  held->release.release();
  flood.wait();
  EXPECT_TRUE(finished_while_held) << "a log call waited on the writer";

  (*sink)->shutdown();  // writes out everything still queued
  // With a 60-second drain timeout, shutdown writes everything kept. The held line plus the queued
  // ones equal the bound; the rest of the flood was dropped.
  const auto lines = read_lines(env.log_dir() / "vellmark-core.log.2026-03-01");
  // The held line counts against the bound: never more lines in memory.
  EXPECT_EQ(lines.size(), kDailyFileQueueLines);
}

// Holds the writer at every line whose text holds "hold", until released.
struct HoldingWriter {
  std::binary_semaphore entered{0};
  std::binary_semaphore release{0};
};

TEST(DailyFile, ABatchBeingWrittenCountsAgainstTheBound) {
  testing::ScopedTestEnv env;
  std::filesystem::create_directories(env.log_dir());
  FakeClock clock(utc(2026, 3, 1, 12h));
  auto held = std::make_shared<HoldingWriter>();
  DailyFileOptions o = options(clock.fn(), [held](std::string_view line) {
    if (line.find("hold") != std::string_view::npos) {
      held->entered.release();
      held->release.acquire();
    }
  });
  // With a bound of 4, x is held by the writer, and b, c and d bring the count to 4, so the fifth
  // line is dropped. After release, the writer takes [b, c, d] and stops at b, so only e fits
  // before the bound is reached again.
  o.queue_lines = 4;
  auto sink = DailyFileSink::open(env.log_dir(), std::move(o));
  ASSERT_TRUE(sink) << sink.error().report();
  log_line(**sink, "hold x");
  held->entered.acquire();
  for (const char* m : {"hold b", "c", "d", "dropped: four lines are held"}) log_line(**sink, m);
  held->release.release();
  held->entered.acquire();  // the writer now holds the batch [b, c, d]
  for (const char* m : {"e", "dropped 1", "dropped 2", "dropped 3"}) log_line(**sink, m);
  held->release.release();
  (*sink)->shutdown();

  std::vector<std::string> messages;
  for (const auto& line : read_lines(env.log_dir() / "vellmark-core.log.2026-03-01")) {
    // Cuts out the message between "target: " and " n=", the field every log_line adds.
    messages.push_back(line.substr(line.find(": ") + 2, line.find(" n=") - line.find(": ") - 2));
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"hold x", "hold b", "c", "d", "e"}));
}

TEST(DailyFile, ShutdownGivesUpOnAStuckWriterAndDropsLaterLines) {
  testing::ScopedTestEnv env;
  std::filesystem::create_directories(env.log_dir());
  auto held = std::make_shared<HeldWriter>();
  auto sink = DailyFileSink::open(env.log_dir(),
                                  options({}, hold_first_line(held), 10ms));
  ASSERT_TRUE(sink) << sink.error().report();
  log_line(**sink, "held");
  held->entered.acquire();
  log_line(**sink, "queued behind the stuck line");
  (*sink)->shutdown();  // returns although the writer is stuck
  // This must return without blocking although the sink is shut down; the test asserts nothing
  // about the file.
  log_line(**sink, "after shutdown");
  // Released last so the writer thread can finish; the shared HeldWriter stays alive for it after
  // the test ends.
  held->release.release();
}

TEST(DailyFile, OpenFailureIsAnErrorForTheCaller) {
  testing::ScopedTestEnv env;
  // The folder is never created, so opening the day's file fails, and the report carries the OS
  // error text.
  auto sink = DailyFileSink::open(env.root() / "missing");
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().message(), "initialising the rolling log file failed");
  EXPECT_NE(sink.error().one_line().find("No such file or directory"), std::string::npos)
      << sink.error().one_line();
}

TEST(LogDir, CreatedWithParentsFromTheVariableOrLeftOut) {
  testing::ScopedTestEnv env;
  const auto nested = env.root() / "a/b/logs";
  env.set(kLogDirVariable, nested.string());
  ASSERT_EQ(resolve_log_dir(), nested);
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // Only the permission bits are compared; the deepest folder must get mode 0750.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(resolve_log_dir(), nested);  // an existing folder is fine

  const auto blocked = env.root() / "file";
  std::ofstream(blocked) << "x";
  env.set(kLogDirVariable, (blocked / "logs").string());
  // A path below a regular file cannot be created, and a path that is itself a file is not a
  // folder, so both give nullopt.
  EXPECT_EQ(resolve_log_dir(), std::nullopt);
  env.set(kLogDirVariable, blocked.string());
  EXPECT_EQ(resolve_log_dir(), std::nullopt);
}

}  // namespace
}  // namespace vellmark::endpoint::log
