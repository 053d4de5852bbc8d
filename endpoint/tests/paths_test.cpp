/*
 * Tests how the endpoint picks and creates its data folder. The folder is taken from
 * XDG_DATA_HOME, then HOME, then the passwd entry. It is created with mode 0700, a file in its way
 * gives an error carrying the OS code, and the program exits when no home exists. Each test sets
 * its variables through a ScopedTestEnv and compares paths against that env's root.
 */
#include "endpoint/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_env.h"

namespace vellmark::endpoint::paths {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, FollowsXdgDataHomeThenHomeThenPasswd) {
  testing::ScopedTestEnv env;
  // Under the env's starting variables, data_dir must agree with the env's own idea of the folder.
  EXPECT_EQ(data_dir(), env.data_dir());

  env.set("HOME", (env.root() / "home").string());
  // An empty or a relative XDG_DATA_HOME is skipped, so the HOME-based path wins in both cases.
  for (const char* ignored : {"", "relative/share"}) {
    env.set("XDG_DATA_HOME", ignored);
    EXPECT_EQ(data_dir(), env.root() / "home/.local/share/vellmark/data") << ignored;
  }
  env.set("XDG_DATA_HOME", std::nullopt);
  EXPECT_EQ(data_dir(), env.root() / "home/.local/share/vellmark/data");

  env.set("HOME", std::nullopt);
  // The passwd home is not known to the test, so only the shape is checked: absolute, ending in
  // share/<name>/data.
  const fs::path from_passwd = data_dir();
  EXPECT_TRUE(from_passwd.is_absolute());
  EXPECT_EQ(from_passwd.filename(), "data");
  EXPECT_EQ(from_passwd.parent_path().parent_path().filename(), "share");
}

TEST(DataDir, CreatesPrivateFolderWithParentsAndToleratesAnExistingOne) {
  testing::ScopedTestEnv env;
  env.set("XDG_DATA_HOME", (env.root() / "deep/er/share").string());
  ASSERT_TRUE(ensure_data_dir().has_value());
  struct stat st {};
  ASSERT_EQ(stat(data_dir().c_str(), &st), 0);
  // Only the permission bits are compared; 0700 leaves the folder to its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Calling again on an existing folder still succeeds.
  EXPECT_TRUE(ensure_data_dir().has_value());
}

TEST(DataDir, FileInTheWayIsAnIoError) {
  testing::ScopedTestEnv env;
  fs::create_directories(env.xdg_data_home());
  { std::FILE* f = std::fopen((env.xdg_data_home() / "vellmark").c_str(), "w"); std::fclose(f); }
  // A plain file sits where the vellmark folder belongs, so creating it fails with EEXIST.
  const auto made = ensure_data_dir();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().os_code, EEXIST);
}

// Exit codes 3 and 4 mark a failed setup, so they are never confused with data_dir's exit code 1.
// The block must run as root or as uid 54321, or it exits with 4.
TEST(DataDirDeathTest, NoHomeEndsTheProgram) {
  // A user with no passwd entry and no HOME has no home at all.
  EXPECT_EXIT(
      {
        unsetenv("XDG_DATA_HOME");
        unsetenv("HOME");
        if (geteuid() == 0 && setuid(54321) != 0) std::_Exit(3);
        if (geteuid() != 54321) std::_Exit(4);
        (void)data_dir();
      },
      ::testing::ExitedWithCode(1),
      "no home directory available; endpoint requires a home to store data");
}

}  // namespace
}  // namespace vellmark::endpoint::paths
