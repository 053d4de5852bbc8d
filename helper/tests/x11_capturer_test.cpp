#include "helper/x11_capturer.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "helper/tests/png_decode.h"
#include "testing/run_program.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace vellmark::helper {
namespace {

namespace fs = std::filesystem;
using testing::XvfbDisplay;
using testing::XvfbOptions;

XvfbOptions screen(std::uint16_t width, std::uint16_t height, int depth = 24, std::vector<std::string> args = {}) {
  XvfbOptions options;
  options.width = width;
  options.height = height;
  options.depth = depth;
  options.extra_args = std::move(args);
  return options;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A pattern where neighbouring pixels differ in every channel, stored as the
// server keeps it: little-endian BGRX. The padding byte varies too; it must
// not reach the PNG.
std::vector<std::uint32_t> pattern(std::uint16_t width, std::uint16_t height) {
  std::vector<std::uint32_t> pixels(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t b = (x * 7 + y * 3) & 0xff, g = (x * 13 + y * 29) & 0xff, r = (x * 5 + y * 11 + 99) & 0xff;
      pixels[y * width + x] = b | (g << 8) | (r << 16) | (((x + y) & 1) ? 0xab000000u : 0u);
    }
  }
  // Bytes 10, 20, 30, 0 in memory become red 30, green 20, blue 10.
  pixels[1] = 10u | (20u << 8) | (30u << 16);
  return pixels;
}

// Expects `png` to show `pixels` (stride `source_width`) from the top-left corner.
void expect_shows(const Screenshot& shot, const std::vector<std::uint32_t>& pixels, std::uint32_t source_width) {
  auto decoded = test::decode_png(shot.png);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->width, shot.width);
  ASSERT_EQ(decoded->height, shot.height);
  EXPECT_EQ(decoded->colour_type, 6);
  for (std::uint32_t y = 0; y < shot.height; ++y) {
    for (std::uint32_t x = 0; x < shot.width; ++x) {
      const std::uint32_t p = pixels[y * source_width + x];
      const std::uint8_t* got = &decoded->rgba[(std::size_t{y} * shot.width + x) * 4];
      const std::uint8_t want[4] = {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                                    static_cast<std::uint8_t>(p), 255};
      ASSERT_TRUE(std::equal(want, want + 4, got)) << "pixel " << x << "," << y;
    }
  }
}

CaptureResult create_and_capture(X11CaptureOptions options = {}) {
  auto capturer = X11Capturer::create(options);
  if (!capturer) return std::unexpected(capturer.error());
  return (*capturer)->capture_blocking();
}

class X11CaptureTest : public ::testing::Test {
 protected:
  void use(const XvfbDisplay& display) { env_.set("DISPLAY", display.name()); }
  testing::ScopedTestEnv env_;
};

TEST_F(X11CaptureTest, DrawnPatternComesBackPixelForPixelWithAndWithoutSharedMemory) {
  struct Case {
    std::vector<std::string> server_args;
    bool shared_memory;
  };
  // Wide enough that the screen is read in three strips, the last one short.
  constexpr std::uint16_t kWidth = 1030;
  constexpr std::uint16_t kHeight = 161;
  for (const auto& c : {Case{{}, true}, Case{{"-extension", "MIT-SHM"}, false}}) {
    SCOPED_TRACE(c.shared_memory ? "MIT-SHM" : "GetImage");
    XvfbDisplay display(screen(kWidth, kHeight, 24, c.server_args));
    const auto pixels = pattern(kWidth, kHeight);
    display.draw(0, 0, kWidth, kHeight, pixels);
    use(display);

    auto capturer = X11Capturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().display();
    EXPECT_EQ((*capturer)->uses_shared_memory(), c.shared_memory);
    const std::uint64_t before = now_ms();
    auto shot = (*capturer)->capture_blocking();
    ASSERT_TRUE(shot.has_value()) << shot.error().display();
    EXPECT_EQ(shot->width, kWidth);
    EXPECT_EQ(shot->height, kHeight);
    EXPECT_GE(shot->captured_at_ms, before);
    EXPECT_LE(shot->captured_at_ms, now_ms());
    expect_shows(*shot, pixels, kWidth);

    // The same capturer captures again and sees the screen as it is now.
    const std::vector<std::uint32_t> white(std::size_t{kWidth} * kHeight, 0x00ffffff);
    display.draw(0, 0, kWidth, kHeight, white);
    auto again = (*capturer)->capture_blocking();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    expect_shows(*again, white, kWidth);
  }
}

TEST_F(X11CaptureTest, EveryCaptureOfAFlippingScreenShowsOneColourWithAndWithoutSharedMemory) {
  // Large enough that reading it in parts would let fills land in between.
  constexpr std::uint16_t kWidth = 1280;
  constexpr std::uint16_t kHeight = 720;
  constexpr std::uint32_t kRed = 0xff0000;
  constexpr std::uint32_t kBlue = 0x0000ff;
  for (const auto& server_args : {std::vector<std::string>{}, std::vector<std::string>{"-extension", "MIT-SHM"}}) {
    SCOPED_TRACE(server_args.empty() ? "MIT-SHM" : "GetImage");
    XvfbDisplay display(screen(kWidth, kHeight, 24, server_args));
    use(display);
    testing::FlippingScreen flipping(display, kRed, kBlue);
    auto capturer = X11Capturer::create();
    ASSERT_TRUE(capturer.has_value()) << capturer.error().display();
    const std::uint64_t flips_before = flipping.flips();
    for (int i = 0; i < 20; ++i) {
      auto shot = (*capturer)->capture_blocking();
      ASSERT_TRUE(shot.has_value()) << shot.error().display();
      auto decoded = test::decode_png(shot->png);
      ASSERT_TRUE(decoded.has_value());
      const std::uint8_t* first = decoded->rgba.data();
      const bool red = first[0] == 255 && first[1] == 0 && first[2] == 0;
      const bool blue = first[0] == 0 && first[1] == 0 && first[2] == 255;
      ASSERT_TRUE(red || blue) << "capture " << i << " starts with neither colour";
      std::size_t other = 0;
      for (std::size_t p = 4; p < decoded->rgba.size(); p += 4) {
        other += std::equal(first, first + 4, &decoded->rgba[p]) ? 0 : 1;
      }
      EXPECT_EQ(other, 0u) << "capture " << i << " is torn: " << other << " pixels differ from the first";
    }
    EXPECT_GT(flipping.flips(), flips_before) << "the screen did not flip while it was captured";
  }
}

TEST_F(X11CaptureTest, PrimaryOutputRectangleIsCapturedNotTheWholeRoot) {
  XvfbDisplay display(screen(200, 150));
  use(display);
  const std::string xrandr = "/usr/bin/xrandr";
  ASSERT_TRUE(fs::exists(xrandr)) << "needs x11-xserver-utils";
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{xrandr, "--newmode", "small", "10", "120", "121", "122", "123", "90", "91",
                                    "92", "93"},
           std::vector<std::string>{xrandr, "--addmode", "screen", "small"},
           std::vector<std::string>{xrandr, "--fb", "200x150", "--output", "screen", "--mode", "small",
                                    "--primary"},
       }) {
    const auto run = testing::run_program(args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }
  const auto pixels = pattern(200, 150);
  display.draw(0, 0, 200, 150, pixels);

  auto shot = create_and_capture();
  ASSERT_TRUE(shot.has_value()) << shot.error().display();
  EXPECT_EQ(shot->width, 120u);
  EXPECT_EQ(shot->height, 90u);
  expect_shows(*shot, pixels, 200);
}

TEST_F(X11CaptureTest, NoDisplayMeansNoActiveSession) {
  for (const std::optional<std::string>& display : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    env_.set("DISPLAY", display);
    auto capturer = X11Capturer::create();
    ASSERT_FALSE(capturer.has_value());
    EXPECT_EQ(capturer.error(), CaptureError::no_active_session());
  }
}

TEST_F(X11CaptureTest, DisplayThatCannotBeOpenedIsAPlatformFailure) {
  // Far above the numbers that servers started with -displayfd take, so no
  // test running beside this one can own it.
  const std::string gone = ":58817";
  env_.set("DISPLAY", gone);
  auto capturer = X11Capturer::create();
  ASSERT_FALSE(capturer.has_value());
  EXPECT_EQ(capturer.error().kind(), CaptureError::Kind::Platform);
  EXPECT_EQ(capturer.error().text().rfind("xcb_connect: cannot open display \"" + gone + "\"", 0), 0u)
      << capturer.error().text();
}

TEST_F(X11CaptureTest, SixteenBitScreenIsRefusedNotMisread) {
  XvfbDisplay display(screen(64, 32, 16));
  use(display);
  auto capturer = X11Capturer::create();
  ASSERT_FALSE(capturer.has_value());
  EXPECT_EQ(capturer.error(), CaptureError::platform("unsupported pixel format: depth 16, 16 bits per pixel"));
}

TEST_F(X11CaptureTest, DebugCopyIsWrittenOwnerOnlyWhenTheFolderExists) {
  XvfbDisplay display(screen(16, 8));
  use(display);
  const fs::path real_folder = env_.root() / "real-debug";
  fs::create_directories(real_folder);
  fs::create_directory_symlink(real_folder, env_.root() / "linked-debug");
  std::ofstream(env_.root() / "plain-file") << "not a folder";

  struct Case {
    fs::path folder;
    fs::path written_in;  // empty: nothing is written
  };
  for (const auto& c : {Case{env_.debug_dir(), env_.debug_dir()}, Case{env_.root() / "absent", {}},
                        Case{env_.root() / "plain-file", {}}, Case{env_.root() / "linked-debug", real_folder}}) {
    SCOPED_TRACE(c.folder.string());
    env_.set("VL_DEBUG_DIR", c.folder.string());
    auto shot = create_and_capture();
    ASSERT_TRUE(shot.has_value()) << shot.error().display();
    if (c.written_in.empty()) {
      EXPECT_FALSE(fs::exists(c.folder) && fs::is_directory(c.folder));
      continue;
    }
    std::vector<fs::path> files(fs::directory_iterator(c.written_in), fs::directory_iterator{});
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    ASSERT_EQ(name.rfind("capture-", 0), 0u) << name;
    ASSERT_TRUE(name.ends_with(".png")) << name;
    const std::uint64_t ms = std::stoull(name.substr(8, name.size() - 12));
    EXPECT_LE(ms, shot->captured_at_ms);
    EXPECT_GE(ms + 10000, shot->captured_at_ms);
    std::ifstream in(files[0], std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, shot->png);
    struct stat st {};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(files[0]);
  }
}

TEST_F(X11CaptureTest, ServerThatGoesAwayIsAPlatformFailure) {
  ::signal(SIGPIPE, SIG_IGN);
  XvfbDisplay display;
  use(display);
  auto capturer = X11Capturer::create();
  ASSERT_TRUE(capturer.has_value()) << capturer.error().display();
  display.stop();
  auto shot = (*capturer)->capture_blocking();
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().kind(), CaptureError::Kind::Platform);
  EXPECT_NE(shot.error().text().find("X connection lost"), std::string::npos) << shot.error().text();
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(X11CaptureTest, SilentServerEndsTheCaptureAfterTheReplyTimeoutWithoutSpinning) {
  XvfbDisplay display;
  use(display);
  auto capturer = X11Capturer::create(X11CaptureOptions{std::chrono::milliseconds(300)});
  ASSERT_TRUE(capturer.has_value()) << capturer.error().display();
  ::kill(display.pid(), SIGSTOP);
  const double cpu_before = cpu_seconds();
  const auto started = std::chrono::steady_clock::now();
  auto shot = (*capturer)->capture_blocking();
  const auto waited = std::chrono::steady_clock::now() - started;
  const double cpu_used = cpu_seconds() - cpu_before;
  ::kill(display.pid(), SIGCONT);
  ASSERT_FALSE(shot.has_value());
  EXPECT_EQ(shot.error().kind(), CaptureError::Kind::Platform);
  EXPECT_NE(shot.error().text().find("no reply from the X server within 300 ms"), std::string::npos)
      << shot.error().text();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(cpu_used, 0.15) << "the wait must block, not spin";
}

}  // namespace
}  // namespace vellmark::helper
