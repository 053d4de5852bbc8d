#pragma once
// XvfbDisplay: a private X display for tests, started on a free display
// number and ended (and reaped) when the object goes away.
//
// The server is started as `Xvfb -displayfd <fd> -screen 0 WxHxD -nolisten tcp
// -noreset`; readiness is the display number it writes to that descriptor, so
// there is no polling. The server gets SIGKILL if the test process dies
// first, so no stray Xvfb is left behind.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vellmark::testing {

struct XvfbOptions {
  std::uint16_t width = 320;
  std::uint16_t height = 200;
  int depth = 24;
  std::vector<std::string> extra_args;  // e.g. {"-extension", "MIT-SHM"}
  std::chrono::milliseconds start_timeout{30000};  // a loaded machine starts it slowly
};

class XvfbDisplay {
 public:
  // Starts the server and waits until it accepts connections. Throws
  // std::runtime_error when it cannot be started or does not get ready.
  explicit XvfbDisplay(XvfbOptions options = {});
  // Ends the server (SIGTERM, then SIGKILL after 5 s) and reaps it.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // The display name for DISPLAY, e.g. ":3".
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

  // Ends the server now; later calls do nothing.
  void stop();

  // Draws 32-bit BGRX pixels (`width` x `height`, row-major) onto the root
  // window at (x, y) and waits until the server has done it. Throws
  // std::runtime_error on failure.
  void draw(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
            std::span<const std::uint32_t> pixels) const;

 private:
  std::string name_;
  pid_t pid_ = -1;
};

// Stops the X server (SIGSTOP) for as long as it lives, or until thaw(), so
// that a test can see what happens while the server answers nothing.
class FrozenServer {
 public:
  explicit FrozenServer(const XvfbDisplay& display);
  // Lets the server run again (SIGCONT).
  ~FrozenServer() { thaw(); }
  FrozenServer(const FrozenServer&) = delete;
  FrozenServer& operator=(const FrozenServer&) = delete;

  // Lets the server run again now; later calls do nothing.
  void thaw();

 private:
  pid_t pid_;
};

// Fills the whole root window with one colour, then the other, and so on, as
// fast as the server takes it, from a thread of its own, until destroyed.
// Each fill is a single X request, so the screen never shows both colours at
// once: a capture that does is torn. Colours are 24-bit 0xRRGGBB values.
class FlippingScreen {
 public:
  // Throws std::runtime_error when it cannot connect.
  FlippingScreen(const XvfbDisplay& display, std::uint32_t first, std::uint32_t second);
  ~FlippingScreen();
  FlippingScreen(const FlippingScreen&) = delete;
  FlippingScreen& operator=(const FlippingScreen&) = delete;

  // How many fills the server has done so far.
  std::uint64_t flips() const { return flips_.load(); }

 private:
  struct Connection;
  // One round of fills, then a round trip; false when the server is gone.
  bool flip(std::uint32_t first, std::uint32_t second);

  std::unique_ptr<Connection> connection_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> flips_{0};
  std::thread thread_;
};

}  // namespace vellmark::testing
