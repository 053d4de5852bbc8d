#pragma once
// X11Capturer: the helper's Capturer. Takes the primary display of the X
// session the helper runs in (DISPLAY) and returns it as a PNG.
//
// The captured rectangle is the primary output's (RandR) on the default
// screen's root window; without RandR or a primary output it is the whole
// root window. Pixels are read in strips of about 256 KiB, through a shared
// memory segment (MIT-SHM) when the server offers it, else by plain
// GetImage; the next strip is asked for while the current one is converted
// from 32-bit BGRX to RGBA and encoded, so no full frame is ever held or
// copied. Every buffer that held pixels is wiped before it is released.
// Every wait for the X server is bounded by `reply_timeout`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "helper/capture.h"

struct xcb_connection_t;

namespace vellmark::helper {

struct X11CaptureOptions {
  // The longest wait for any one reply of the X server.
  std::chrono::milliseconds reply_timeout{5000};
};

class X11Capturer final : public Capturer {
 public:
  // Opens the display named by DISPLAY and fixes the rectangle to capture.
  // Fails with NoActiveSession when DISPLAY is unset or empty, and with
  // Platform when the display cannot be opened, a query fails, or the
  // screen's pixel format is not 32-bit BGRX.
  static std::expected<std::unique_ptr<X11Capturer>, CaptureError> create(X11CaptureOptions options = {});

  ~X11Capturer() override;
  X11Capturer(const X11Capturer&) = delete;
  X11Capturer& operator=(const X11Capturer&) = delete;

  // Capturer: runs capture_blocking() and completes with its result. It never
  // suspends: the calling thread is busy for the whole capture.
  asio::awaitable<CaptureResult> capture() override;

  // One capture on the calling thread. Platform when an X request fails, the
  // connection is lost or a reply does not come in time; Encode when the
  // encoder refuses the image (an empty rectangle). When the debug folder
  // exists the PNG is also written there (failures of that write ignored).
  CaptureResult capture_blocking();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Whether pixels are read through MIT-SHM.
  bool uses_shared_memory() const { return use_shm_; }

 private:
  struct Connection;
  X11Capturer(std::unique_ptr<Connection> connection, std::int16_t x, std::int16_t y, std::uint32_t width,
              std::uint32_t height, bool use_shm, std::chrono::milliseconds reply_timeout);

  std::expected<std::vector<std::uint8_t>, CaptureError> read_and_encode();
  std::expected<std::vector<std::uint8_t>, CaptureError> read_with_shm();
  std::expected<std::vector<std::uint8_t>, CaptureError> read_with_get_image();

  std::mutex mutex_;  // one capture at a time on the connection
  std::unique_ptr<Connection> connection_;
  std::int16_t x_;
  std::int16_t y_;
  std::uint32_t width_;
  std::uint32_t height_;
  bool use_shm_;
  std::chrono::milliseconds reply_timeout_;
};

}  // namespace vellmark::helper
