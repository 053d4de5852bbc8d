/*
 * Tests how the blocker is undone. hosts_without_section strips the marked sections from hosts
 * text. remove_hosts_section and remove_policy_files take away what apply_blocklists wrote, while
 * keeping every other hosts line, the hosts file's mode and owner, and the other files in the
 * policy folders. A fixture builds a config over a test environment on tmpfs. Each test sets files
 * up, runs a removal, then checks the text, lstat results and leftover temporary names. Failures
 * are checked by their error kind and by their full display text.
 */
#include "endpoint/blocker_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "endpoint/tests/store_test_env.h"
#include "testing/files.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::blocker {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kBegin = "# BEGIN vellmark-block\n";
const std::string kEnd = "# END vellmark-block\n";

// An empty optional means hosts_without_section reports there is nothing to change. In that case
// CRLF and a missing final line end are not normalised. Once a section is removed, every kept line
// comes out ending in a plain LF, and a stray end marker is dropped. For example, "a, section, b,
// empty section, stray end, c" becomes "a\nb\nc\n".
TEST(HostsWithoutSection, TakesAwayWhatTheBlockerReplacesAndKeepsEveryOtherLine) {
  struct Case {
    std::string name;
    std::string before;
    std::optional<std::string> after;  // nothing: the text is not ours to change
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"no section, CRLF and no last line end kept as they are", "127.0.0.1 localhost\r\n::1 ip6\r\nx", std::nullopt},
      {"#BEGIN without the blank is a plain line", "a\n#BEGIN vellmark-block\n#END vellmark-block\n", std::nullopt},
      {"section between other lines", "127.0.0.1 localhost\n" + kBegin + "0.0.0.0 a.example\n" + kEnd + "::1 ip6\n",
       "127.0.0.1 localhost\n::1 ip6\n"},
      {"only the section", kBegin + "0.0.0.0 a.example\n" + kEnd, ""},
      {"an empty section", "a\n" + kBegin + kEnd, "a\n"},
      {"two sections and a stray end", "a\n" + kBegin + "0.0.0.0 x\n" + kEnd + "b\n" + kBegin + kEnd + kEnd + "c\n",
       "a\nb\nc\n"},
      {"a begin without an end takes the rest", "a\n" + kBegin + "0.0.0.0 x\nb\n", "a\n"},
      {"markers with blanks around, CRLF", "a\r\n \t# BEGIN vellmark-block  \r\n0.0.0.0 x\r\n# END vellmark-block\t\r\nb",
       "a\nb\n"},
      {"other lines untrimmed", "  a  \n\tb\rc\n\n" + kBegin + kEnd + "# h\xC3\xB4te\n", "  a  \n\tb\rc\n\n# h\xC3\xB4te\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts_without_section(c.before), c.after) << c.name;
}

// Each file is synced twice per write; on tmpfs that costs nothing.
class BlocklistRemoval : public ::testing::Test {
 protected:
  // Uses lstat, so a symlink is described rather than its target. A failure is only an EXPECT, so
  // the zeroed stat still comes back.
  struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  // Members are initialised in declaration order. tmpfs comes first, env next, then config, hosts
  // and policies, which are all read from env.
  TmpdirOnTmpfs tmpfs;
  testing::ScopedTestEnv env;
  // The paths are taken from the test environment directly rather than through
  // blocker_config_from_env.
  BlockerConfig config{.hosts_path = env.hosts_file(), .policy_root = env.policy_root()};
  fs::path hosts = env.hosts_file();
  std::array<fs::path, 3> policies = policy_files(config);
};

TEST_F(BlocklistRemoval, LeavesTheHostsFileAndPolicyFoldersAsTheyWereBeforeTheBlocker) {
  const std::string before = "127.0.0.1 localhost\n# the family's own line\n::1 ip6-localhost\n";
  write_file(hosts, before);
  // A non-default mode, plus an owner of uid 1234 and gid 65534 when running as root. The removal
  // must keep these on the rewritten file.
  ASSERT_EQ(::chmod(hosts.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(hosts.c_str(), 1234, 65534), 0);
  }
  // A sibling file in each policy folder, which must survive the removal untouched.
  for (const auto& file : policies) write_file(file.parent_path() / "other.json", R"({"HomepageLocation":"x"})");
  ASSERT_TRUE(apply_blocklists(config, BlockedEntries{.domains = {"a.example", "b.example"},
                                                      .url_patterns = {"https://c.example/*"},
                                                      .exceptions = {}}));
  // A temporary file as an interrupted write would leave it. The removal must clear it, as checked
  // further down.
  write_file(temp_path(policies[1]), "left by an interrupted write");

  ASSERT_TRUE(remove_hosts_section(config));
  ASSERT_TRUE(remove_policy_files(config));

  EXPECT_EQ(read_file(hosts), before);
  const struct stat st = stat_of(hosts);
  // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_FALSE(fs::exists(temp_path(hosts)));
  for (const auto& file : policies) {
    // symlink_status makes a dangling link count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path(file)))) << file;
    EXPECT_EQ(read_file(file.parent_path() / "other.json"), R"({"HomepageLocation":"x"})") << file;
  }
  // The skip comes after every check, so a non-root run still verifies the text and the mode.
  if (!root) GTEST_SKIP() << "keeping another owner needs root; the mode and the text were checked";
}

// With nothing on disk, both removals succeed and create neither the hosts file nor any policy
// folder.
TEST_F(BlocklistRemoval, AHostsFileWithoutASectionOrNoneAndNoPolicyFoldersAreLeftAlone) {
  ASSERT_TRUE(remove_hosts_section(config));
  ASSERT_TRUE(remove_policy_files(config));
  EXPECT_FALSE(fs::exists(hosts));
  for (const auto& file : policies) EXPECT_FALSE(fs::exists(file.parent_path())) << file;

  // "#BEGIN" without the blank is no marker, so this text has no section and must be left byte for
  // byte.
  const std::string before = "127.0.0.1 localhost\r\n#BEGIN vellmark-block\r\n";
  write_file(hosts, before);
  const struct stat st = stat_of(hosts);
  ASSERT_TRUE(remove_hosts_section(config));
  EXPECT_EQ(read_file(hosts), before);
  // An unchanged inode shows the file was not rewritten through a temporary name and a rename.
  EXPECT_EQ(stat_of(hosts).st_ino, st.st_ino) << "the file was replaced";
}

TEST_F(BlocklistRemoval, AHostsFileItCannotUseIsAnIoErrorAndStaysAsItIs) {
  const std::string with_section = "a\n" + kBegin + kEnd;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // after "io: ", the hosts path and ": "
    // Left empty for the FIFO, since reading it back would block waiting for a writer.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"a FIFO, without waiting for a writer", [&] { ASSERT_EQ(::mkfifo(hosts.c_str(), 0600), 0); },
       "read hosts file " + hosts.string() + ": not a regular file", std::nullopt},
      {"not UTF-8", [&] { write_file(hosts, with_section + "# caf\xE9\n"); },
       "read hosts file " + hosts.string() +
           ": stream did not contain valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 51)",
       with_section + "# caf\xE9\n"},
      {"its temporary name taken by a folder",
       [&] {
         write_file(hosts, with_section);
         // A folder at the temporary name makes its removal fail with EISDIR before anything is
         // written.
         write_file(temp_path(hosts) / "occupied", "");
       },
       "write hosts file " + hosts.string() + ": remove " + temp_path(hosts).string() + ": Is a directory (os error 21)",
       with_section},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, whether a FIFO, a folder or a file.
    fs::remove_all(hosts);
    fs::remove_all(temp_path(hosts));
    c.make();
    const auto removed = remove_hosts_section(config);
    ASSERT_FALSE(removed) << c.name;
    EXPECT_EQ(removed.error().kind(), EndpointError::Kind::Io) << c.name;
    EXPECT_EQ(removed.error().display(), "io: " + c.error) << c.name;
    if (c.text) {
      EXPECT_EQ(read_file(hosts), c.text) << c.name;
    }
  }
}

// policies[0] is made a folder so that deleting it fails. The error names that path, yet the other
// two files are still removed.
TEST_F(BlocklistRemoval, APolicyFileThatCannotBeDeletedIsNamedAndTheOthersStillGo) {
  write_file(policies[0] / "inside", "a folder where the policy file should be");
  for (const auto& file : {policies[1], policies[2]}) write_file(file, R"({"URLBlocklist":["u"]})");
  const auto removed = remove_policy_files(config);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().display(),
            "io: remove policy file " + policies[0].string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(policies[0] / "inside"));
  EXPECT_FALSE(fs::exists(policies[1]));
  EXPECT_FALSE(fs::exists(policies[2]));
}

}  // namespace
}  // namespace vellmark::endpoint::blocker
