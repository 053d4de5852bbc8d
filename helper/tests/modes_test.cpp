#include "helper/modes.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "helper/tests/png_decode.h"
#include "testing/run_program.h"
#include "testing/terminal_text.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::helper {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

const std::string kHelper = VL_BINARY_DIR "/helper/vellmark-helper";

// "vellmark-" + a version-4 UUID in lower-case hyphenated form + ".png".
bool is_smoke_test_name(const std::string& name) {
  if (!name.starts_with("vellmark-") || !name.ends_with(".png") || name.size() != 9 + 36 + 4) return false;
  const std::string uuid = name.substr(9, 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST(HelperArguments, FirstArgumentPicksTheModeAndTheFirstPipeAuthPairGivesTheToken) {
  struct Case {
    Args args;
    Mode mode;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{"helper"}, Mode::SmokeTest, {}},
      {{"helper", "serve"}, Mode::Serve, {}},
      {{"helper", "install-tcc", "extra"}, Mode::InstallTcc, {}},
      {{"helper", "capture"}, Mode::SmokeTest, {}},
      {{"helper", "SERVE"}, Mode::SmokeTest, {}},
      {{"helper", "serve", "--pipe-auth", "a", "--pipe-auth", "b"}, Mode::Serve, "a"},
      {{"helper", "serve", "--pipe-auth", "--pipe-auth"}, Mode::Serve, "--pipe-auth"},
      {{"helper", "serve", "--pipe-auth"}, Mode::Serve, {}},
      {{"helper", "--pipe-auth", "t", "serve"}, Mode::SmokeTest, "t"},
      {{"--pipe-auth", "from-path"}, Mode::SmokeTest, "from-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(select_mode(c.args), c.mode);
    EXPECT_EQ(pipe_auth_argument(c.args), c.token);
  }
}

TEST(HelperArguments, ServeTakesTheArgumentElseTheEnvironment) {
  testing::ScopedTestEnv env;
  EXPECT_EQ(serve_token(Args{"helper", "serve"}), "");
  env.set("VL_PIPE_AUTH_TOKEN", "from-env");
  EXPECT_EQ(serve_token(Args{"helper", "serve"}), "from-env");
  EXPECT_EQ(serve_token(Args{"helper", "serve", "--pipe-auth", "from-arg"}), "from-arg");
}

TEST(HelperProgram, InstallTccPrintsTheFixedLineWhateverFollows) {
  for (const Args& extra : {Args{}, Args{"--pipe-auth", "x", "more"}}) {
    Args argv{kHelper, "install-tcc"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto run = testing::run_program(argv);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "{\"type\":\"install_tcc_result\",\"granted\":true,\"note\":\"not applicable\"}\n");
    EXPECT_EQ(run.out.size(), 69u);
    EXPECT_EQ(run.err, "");
  }
}

TEST(HelperProgram, SmokeTestWithoutADisplayFailsWithNoActiveSession) {
  testing::ScopedTestEnv env;
  env.set("DISPLAY", std::nullopt);
  for (const Args& argv : {Args{kHelper}, Args{kHelper, "capture"}, Args{kHelper, "--pipe-auth", "t", "serve"}}) {
    SCOPED_TRACE(::testing::PrintToString(argv));
    const auto run = testing::run_program(argv);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "Error: no active user session\n");
  }
}

// The error names the display as the environment gave it; its controls
// (ESC, BEL and the C1 controls OSC, ST and CSI) reach the terminal escaped.
TEST(HelperProgram, TheErrorLineShowsTheEnvironmentsTextEscaped) {
  testing::ScopedTestEnv env;
  env.set("DISPLAY", "\x1b]0;owned\x07:9\xc2\x9d" "0;t\xc2\x9c\xc2\x9b" "2J");
  const auto run = testing::run_program({kHelper});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_TRUE(run.err.starts_with("Error: platform capture failure: xcb_connect: cannot open display "
                                  "\"\\u{1b}]0;owned\\u{7}:9\\u{9d}0;t\\u{9c}\\u{9b}2J\": "))
      << run.err;
  EXPECT_FALSE(testing::holds_terminal_control(run.err)) << run.err;
}

TEST(HelperProgram, SmokeTestWritesAnOwnerOnlyPngIntoTheTemporaryFolder) {
  testing::ScopedTestEnv env;
  const fs::path tmp = env.root() / "tmp";
  fs::create_directories(tmp);
  env.set("TMPDIR", tmp.string());
  env.set("VL_DEBUG_DIR", (env.root() / "no-debug").string());
  testing::XvfbOptions options;
  options.width = 40;
  options.height = 30;
  testing::XvfbDisplay display(options);
  env.set("DISPLAY", display.name());
  env.set("NO_COLOR", "1");

  const auto run = testing::run_program({kHelper});
  ASSERT_EQ(run.exit_status, 0) << run.err;

  std::vector<fs::path> files(fs::directory_iterator(tmp), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(is_smoke_test_name(name)) << name;
  EXPECT_NE(run.out.find("INFO vellmark_helper: wrote png (smoke test) path=\"" + files[0].string() + "\""),
            std::string::npos)
      << run.out;
  struct stat st {};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(files[0], std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto decoded = test::decode_png(bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 40u);
  EXPECT_EQ(decoded->height, 30u);
}

}  // namespace
}  // namespace vellmark::helper
