#pragma once
// XvfbDisplay: a private X display for tests, started on a free display
// number and ended (and reaped) when the object goes away.
//
// The server is started as `Xvfb -displayfd <fd> -screen 0 WxHxD -nolisten tcp
// -noreset`; readiness is the display number it writes to that descriptor, so
// there is no polling. The server gets SIGKILL if the test process dies
// first, so no stray Xvfb is left behind.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vellmark::testing {

struct XvfbOptions {
  std::uint16_t width = 320;
  std::uint16_t height = 200;
  int depth = 24;
  std::vector<std::string> extra_args;  // e.g. {"-extension", "MIT-SHM"}
  std::chrono::milliseconds start_timeout{10000};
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

}  // namespace vellmark::testing
