/*
 * Tests writing the blocklists. apply_blocklists turns a policy of domain and URL-pattern entries
 * into a marked section of the hosts file and into a URLBlocklist JSON file in each of three
 * browser policy folders. blocker_config_from_env picks those paths from the environment. Local
 * structs give apply_blocklists a policy of the family's shape, and domains_policy and
 * patterns_policy build one-list policies without exceptions. The BlockerFiles fixture runs on
 * tmpfs under a test environment. Its tests check output text, modes, owners, leftover temporary
 * names, symlink handling, and the order of writes: hosts first, then the policies in turn.
 */
#include "endpoint/blocker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include <nlohmann/json.hpp>

#include "endpoint/tests/store_test_env.h"
#include "testing/files.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::blocker {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A policy shaped like the family's configuration.
struct Domain {
  std::string domain;
};
struct UrlPattern {
  std::string url_pattern;
};
// Entries of both kinds mix in one list. Their order is kept in the output, as the test on domains
// minus exceptions shows.
struct Blocklist {
  std::vector<std::variant<Domain, UrlPattern>> entries;
};
// Exceptions remove matching domains from the hosts section only. URL patterns equal to an
// exception are still written.
struct Policy {
  std::vector<Blocklist> blocklists;
  std::vector<std::string> exceptions;
};

// Each string is moved into a Domain entry of a single blocklist.
Policy domains_policy(std::vector<std::string> domains) {
  Blocklist list;
  for (auto& d : domains) list.entries.emplace_back(Domain{std::move(d)});
  return Policy{{list}, {}};
}

Policy patterns_policy(std::vector<std::string> patterns) {
  Blocklist list;
  for (auto& p : patterns) list.entries.emplace_back(UrlPattern{std::move(p)});
  return Policy{{list}, {}};
}

using testing::read_file;
using testing::write_file;

// Uses lstat, so a planted symlink is seen as a link.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// A missing file yields the one-element list "<missing>", so the comparison fails visibly instead
// of throwing. Malformed JSON or a missing key still throws.
std::vector<std::string> policy_list(const fs::path& file) {
  const auto text = read_file(file);
  if (!text) return {"<missing>"};
  return nlohmann::json::parse(*text).at("URLBlocklist").get<std::vector<std::string>>();
}

// Sets the umask for one test, so that modes must come from the code.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor puts back.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Each file is synced twice per write; on tmpfs that costs nothing.
class BlockerFiles : public ::testing::Test {
 protected:
  // Declaration order matters: tmpfs and env exist before config is read from the environment that
  // env sets.
  TmpdirOnTmpfs tmpfs;
  testing::ScopedTestEnv env;
  BlockerConfig config = blocker_config_from_env().value();
  fs::path hosts = env.hosts_file();

  // Recomputed from config on each call.
  std::array<fs::path, 3> policies() const { return policy_files(config); }
};

const std::string kSectionAB = "# BEGIN vellmark-block\n0.0.0.0 a.example\n0.0.0.0 b.example\n# END vellmark-block\n";

TEST(BlockerPaths, DefaultsAndTheServiceEnvironment) {
  testing::ScopedTestEnv env;
  const BlockerConfig from_env = blocker_config_from_env().value();
  EXPECT_EQ(hosts_path(from_env), env.hosts_file());
  EXPECT_EQ(policy_files(from_env)[0], env.policy_root() / "etc/opt/chrome/policies/managed/vellmark.json");
  EXPECT_EQ(policy_files(from_env)[1], env.policy_root() / "etc/opt/edge/policies/managed/vellmark.json");
  EXPECT_EQ(policy_files(from_env)[2], env.policy_root() / "etc/chromium/policies/managed/vellmark.json");

  // With both variables unset, the defaults point at the machine's real files. They are only
  // compared here, never written.
  env.set("VL_HOSTS_FILE", std::nullopt);
  env.set("VL_BROWSER_POLICY_ROOT", std::nullopt);
  const BlockerConfig defaults = blocker_config_from_env().value();
  EXPECT_EQ(hosts_path(defaults), "/etc/hosts");
  EXPECT_EQ(policy_files(defaults)[0], "/etc/opt/chrome/policies/managed/vellmark.json");
  EXPECT_EQ(policy_files(defaults)[2], "/etc/chromium/policies/managed/vellmark.json");

  // Set but unusable is an error naming the variable, never the machine's own files.
  for (const std::string variable : {"VL_HOSTS_FILE", "VL_BROWSER_POLICY_ROOT"}) {
    const struct {
      std::string value;
      std::string error;
    } cases[] = {
        {"", "config: " + variable + " is set but empty"},
        {"/x\xff", "config: " + variable + " is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(variable + "=" + c.value);
      testing::ScopedTestEnv own;
      own.set(variable, c.value);
      const auto config = blocker_config_from_env();
      // The streamed message is only evaluated when the assertion fails, which means config holds
      // a value, so the dereference is valid there.
      ASSERT_FALSE(config.has_value()) << hosts_path(*config);
      EXPECT_EQ(config.error().display(), c.error);
    }
  }

  // The extension is replaced by ".vl_tmp", or appended when there is none: "hosts.txt" becomes
  // "hosts.vl_tmp".
  EXPECT_EQ(temp_path("/etc/hosts"), "/etc/hosts.vl_tmp");
  EXPECT_EQ(temp_path("/x/hosts.txt"), "/x/hosts.vl_tmp");
  EXPECT_EQ(temp_path("/p/vellmark.json"), "/p/vellmark.vl_tmp");
}

TEST_F(BlockerFiles, RebuildsTheHostsFileKeepingEveryOtherLine) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: no file
    std::string kept;                   // the text before the new section
  };
  const std::string begin = "# BEGIN vellmark-block\n", end = "# END vellmark-block\n";
  // The kept lines come first with LF endings, old sections and stray end markers are removed, and
  // the fresh section is appended at the end.
  const Case cases[] = {
      {"missing file", std::nullopt, ""},
      {"empty file", "", ""},
      {"CRLF, no section", "127.0.0.1 localhost\r\n::1 ip6-localhost\r\n", "127.0.0.1 localhost\n::1 ip6-localhost\n"},
      {"two old sections", "a\n" + begin + "0.0.0.0 old.example\n" + end + "b\n" + begin + end + "c\n", "a\nb\nc\n"},
      {"markers with blanks around", "a\n  # BEGIN vellmark-block \t\r\n0.0.0.0 old\n\t# END vellmark-block  \nb\n",
       "a\nb\n"},
      {"#BEGIN without the blank is a plain line", "a\n#BEGIN vellmark-block\n#END vellmark-block\nb\n",
       "a\n#BEGIN vellmark-block\n#END vellmark-block\nb\n"},
      {"begin without an end", "a\n" + begin + "0.0.0.0 old\nb\n", "a\n"},
      {"stray end", "a\n" + end + "b\n", "a\nb\n"},
      {"last line without a line end", "a\nb", "a\nb\n"},
      {"other lines untrimmed, a lone CR kept", "  a  \n\tb\rc\n\n", "  a  \n\tb\rc\n\n"},
      {"non-ASCII UTF-8", "# h\xC3\xB4te\n", "# h\xC3\xB4te\n"},
  };
  for (const auto& c : cases) {
    // The error code keeps the first case, where the file does not exist yet, from throwing.
    std::error_code ignored;
    fs::remove(hosts, ignored);
    if (c.before) write_file(hosts, *c.before);
    ASSERT_TRUE(apply_blocklists(config, domains_policy({"a.example", "b.example"}))) << c.name;
    EXPECT_EQ(read_file(hosts), c.kept + kSectionAB) << c.name;
    EXPECT_FALSE(fs::exists(temp_path(hosts))) << c.name;
  }
}

TEST_F(BlockerFiles, ANonUtf8HostsFileIsAnIoErrorAndNothingIsWritten) {
  const std::string before = "127.0.0.1 localhost\n# caf\xE9\n";
  write_file(hosts, before);
  const auto applied = apply_blocklists(config, domains_policy({"a.example"}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), EndpointError::Kind::Io);
  EXPECT_EQ(applied.error().display(),
            "io: read hosts file " + hosts.string() +
                ": stream did not contain valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 25)");
  EXPECT_EQ(read_file(hosts), before);
  for (const auto& file : policies()) EXPECT_FALSE(fs::exists(file.parent_path())) << file;
}

// Worked through: the hosts section gets a, Keep, b and a. keep.example is excepted, the match is
// case-sensitive so Keep.example stays, duplicates stay, and unused.example changes nothing. The
// patterns are unaffected by exceptions.
TEST_F(BlockerFiles, SendsDomainsMinusExceptionsToHostsAndEveryPatternToThePolicies) {
  Policy policy;
  policy.blocklists = {
      Blocklist{{Domain{"a.example"}, UrlPattern{"keep.example"}, Domain{"keep.example"}, Domain{"Keep.example"}}},
      Blocklist{{Domain{"b.example"}, UrlPattern{"https://x.example/*"}, Domain{"a.example"}}},
  };
  policy.exceptions = {"keep.example", "unused.example"};
  ASSERT_TRUE(apply_blocklists(config, policy));
  EXPECT_EQ(read_file(hosts),
            "# BEGIN vellmark-block\n0.0.0.0 a.example\n0.0.0.0 Keep.example\n0.0.0.0 b.example\n0.0.0.0 a.example\n"
            "# END vellmark-block\n");
  for (const auto& file : policies()) {
    EXPECT_EQ(read_file(file), R"({"URLBlocklist":["keep.example","https://x.example/*"]})") << file;
  }
}

// Rejects text that would spread over lines or fields: empty text, blanks, controls, Unicode white
// space and invalid UTF-8. Non-ASCII letters and punkycode pass.
TEST(BlockerDomains, OnlyATextThatFormsOneHostsLineIsWritten) {
  struct Case {
    std::string domain;
    bool written;
  };
  const Case cases[] = {
      {"a.example", true},
      {"xn--caf-dma.example", true},
      {"caf\xC3\xA9.example", true},
      {"", false},
      {"1.2.3.4 bank.example", false},
      {"a.example\nevil", false},
      {"tab\tx", false},
      {"cr\rx", false},
      {"nul\0x"s, false},
      {"del\x7Fx", false},
      {"next-line\xC2\x85x", false},   // U+0085, white space and control
      {"c1\xC2\x9Bx", false},          // U+009B, a control
      {"nbsp\xC2\xA0x", false},        // U+00A0
      {"ideographic\xE3\x80\x80x", false},
      {"bad\xFFutf8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(forms_one_hosts_line(c.domain), c.written) << ::testing::PrintToString(c.domain);
    // A rejected domain is also dropped from what hosts_domains returns, rather than written.
    const auto domains = hosts_domains(blocked_entries(domains_policy({c.domain})));
    EXPECT_EQ(domains.size(), c.written ? 1u : 0u) << ::testing::PrintToString(c.domain);
  }
}

TEST_F(BlockerFiles, PolicyFilesHoldExactlyTheCurrentPatterns) {
  // Under umask 077, the expected modes 0644 and 0755 can only come from the code setting them.
  const ScopedUmask umask(077);
  ASSERT_TRUE(apply_blocklists(config, patterns_policy({"p1", "p2", "p3", "p4", "p5"})));
  // The second write replaces the five old patterns rather than merging them.
  ASSERT_TRUE(apply_blocklists(config, patterns_policy({"n1", "n2", "n3"})));
  for (const auto& file : policies()) {
    EXPECT_EQ(policy_list(file), (std::vector<std::string>{"n1", "n2", "n3"})) << file;
    EXPECT_EQ(stat_of(file).st_mode & 07777, 0644u) << file;
    // Checks every folder between the file and the policy root.
    for (fs::path dir = file.parent_path(); dir != env.policy_root(); dir = dir.parent_path()) {
      EXPECT_EQ(stat_of(dir).st_mode & 07777, 0755u) << dir;
    }
    EXPECT_FALSE(fs::exists(temp_path(file))) << file;
  }
  // No patterns: an empty list, not the old one.
  ASSERT_TRUE(apply_blocklists(config, patterns_policy({})));
  // An empty pattern list still writes the key, with an empty array.
  for (const auto& file : policies()) EXPECT_EQ(read_file(file), R"({"URLBlocklist":[]})") << file;
  // Patterns are JSON strings, escaped as such.
  ASSERT_TRUE(apply_blocklists(config, patterns_policy({"a\"b\\c", "\xC3\xA9"})));
  // Quote, backslash and UTF-8 survive a JSON round trip.
  EXPECT_EQ(policy_list(policies()[0]), (std::vector<std::string>{"a\"b\\c", "\xC3\xA9"}));
}

TEST_F(BlockerFiles, TheHostsFileKeepsItsModeAndOwner) {
  const ScopedUmask umask(077);
  ASSERT_TRUE(apply_blocklists(config, domains_policy({"a.example"})));
  // A file that did not exist is created 0644 despite the umask, owned by the effective uid.
  EXPECT_EQ(stat_of(hosts).st_mode & 07777, 0644u) << "a new hosts file";
  EXPECT_EQ(stat_of(hosts).st_uid, ::geteuid());

  // A mode changed by hand, plus group 65534 under root, must survive the next write.
  ASSERT_EQ(::chmod(hosts.c_str(), 0640), 0);
  const bool root = ::geteuid() == 0;
  const gid_t other_group = 65534;
  if (root) {
    ASSERT_EQ(::chown(hosts.c_str(), 0, other_group), 0);
  }
  ASSERT_TRUE(apply_blocklists(config, domains_policy({"b.example"})));
  const struct stat st = stat_of(hosts);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, other_group);
  }
  EXPECT_EQ(read_file(hosts), "# BEGIN vellmark-block\n0.0.0.0 b.example\n# END vellmark-block\n");
  if (!root) GTEST_SKIP() << "keeping another group needs root; the mode was checked";
}

// Symlinks to a victim file sit at both temporary names. The write must replace the links, not
// write through them, and leave neither the link nor the victim's text behind.
TEST_F(BlockerFiles, ALinkPlantedAtATemporaryNameIsNotFollowed) {
  const fs::path victim = env.root() / "victim";
  write_file(victim, "precious\n");
  write_file(hosts, "127.0.0.1 localhost\n");
  fs::create_directories(policies()[1].parent_path());
  fs::create_symlink(victim, temp_path(hosts));
  fs::create_symlink(victim, temp_path(policies()[1]));

  ASSERT_TRUE(apply_blocklists(config, Policy{{Blocklist{{Domain{"a.example"}, UrlPattern{"u"}}}}, {}}));
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n# BEGIN vellmark-block\n0.0.0.0 a.example\n# END vellmark-block\n");
  EXPECT_EQ(policy_list(policies()[1]), std::vector<std::string>{"u"});
  EXPECT_FALSE(fs::is_symlink(policies()[1]));
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path(hosts))));
}

// Read-only temporary files, owned by uid 65534 under root, are removed or replaced so the next
// write still succeeds.
TEST_F(BlockerFiles, ATemporaryFileLeftByAnEarlierRunDoesNotStopTheNext) {
  for (const fs::path& file : {hosts, policies()[0]}) {
    write_file(temp_path(file), "half-written");
    ASSERT_EQ(::chmod(temp_path(file).c_str(), 0400), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(temp_path(file).c_str(), 65534, 65534), 0);
    }
  }
  ASSERT_TRUE(apply_blocklists(config, Policy{{Blocklist{{Domain{"a.example"}, UrlPattern{"u"}}}}, {}}));
  EXPECT_EQ(read_file(hosts), "# BEGIN vellmark-block\n0.0.0.0 a.example\n# END vellmark-block\n");
  EXPECT_EQ(policy_list(policies()[0]), std::vector<std::string>{"u"});
  EXPECT_FALSE(fs::exists(temp_path(hosts)));
}

// When the hosts write fails, apply_blocklists returns before touching any policy file.
TEST_F(BlockerFiles, AHostsFileThatCannotBeReplacedLeavesThePoliciesUntouched) {
  write_file(hosts, "127.0.0.1 localhost\n");
  write_file(temp_path(hosts) / "occupied", "");  // a folder that unlink cannot remove
  const auto applied = apply_blocklists(config, patterns_policy({"u"}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), EndpointError::Kind::Io);
  EXPECT_EQ(applied.error().display(), "io: write hosts file " + hosts.string() + ": remove " +
                                           temp_path(hosts).string() + ": Is a directory (os error 21)");
  EXPECT_EQ(read_file(hosts), "127.0.0.1 localhost\n");
  for (const auto& file : policies()) EXPECT_FALSE(fs::exists(file)) << file;
}

// Both a FIFO and a folder fail the regular-file check before any read, and the folder is left in
// place.
TEST_F(BlockerFiles, AHostsPathThatIsNoRegularFileFailsWithoutWaiting) {
  ASSERT_EQ(::mkfifo(hosts.c_str(), 0600), 0);
  auto applied = apply_blocklists(config, domains_policy({"a.example"}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "io: read hosts file " + hosts.string() + ": not a regular file");

  fs::remove(hosts);
  fs::create_directories(hosts / "sub");
  applied = apply_blocklists(config, domains_policy({"a.example"}));
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().display(), "io: read hosts file " + hosts.string() + ": not a regular file");
  EXPECT_TRUE(fs::is_directory(hosts / "sub"));
}

TEST_F(BlockerFiles, APolicyFileThatCannotBeWrittenNamesItAndStopsTheRest) {
  // A file at etc/opt blocks the Chrome and Edge folders. The Chromium folder is creatable, yet it
  // is not written because the first failure ends the run.
  write_file(env.policy_root() / "etc/opt", "a file where a folder should be");
  const auto applied = apply_blocklists(config, Policy{{Blocklist{{Domain{"a.example"}, UrlPattern{"u"}}}}, {}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind(), EndpointError::Kind::Io);
  EXPECT_EQ(applied.error().display(), "io: write policy file " + policies()[0].string() + ": create " +
                                           policies()[0].parent_path().string() + ": Not a directory (os error 20)");
  // The hosts file was written first; the policies after the failed one were not.
  EXPECT_EQ(read_file(hosts), "# BEGIN vellmark-block\n0.0.0.0 a.example\n# END vellmark-block\n");
  EXPECT_FALSE(fs::exists(policies()[1]));
  EXPECT_FALSE(fs::exists(policies()[2]));
}

}  // namespace
}  // namespace vellmark::endpoint::blocker
