#pragma once
// X11Capturer: the helper's Capturer. Takes the primary display of the X
// session the helper runs in (DISPLAY) and returns it as a PNG.
//
// The captured rectangle is the primary output's (RandR) on the default
// screen's root window; without RandR or a primary output it is the whole
// root window. Each frame is read with one X request, so that no other
// client's drawing lands in the middle of it: into a shared memory segment
// (MIT-SHM) of the whole frame when the server offers it, else by one plain
// GetImage. The rows are then converted from 32-bit BGRX to RGBA and encoded
// straight from that one copy; no second copy of the frame is made. The
// segment lives for one capture only (it is detached and dropped after it),
// and every buffer that held pixels is wiped before it is released.
//
// Every wait for a reply of the X server, the extension queries included,
// is bounded by `reply_timeout`. The one wait that xcb does not let us bound
// is the connection handshake inside create(): a server that accepts the
// connection and then stops (SIGSTOP) holds it until it runs again. Callers
// that must stay responsive run captures off their own thread with a bound
// of their own (helper/capture_worker.h).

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

  // Why a read of the frame failed; `shm_unusable` when a plain GetImage
  // may still work (the server refused the segment, or it could not be made).
  struct ReadFailure {
    CaptureError error;
    bool shm_unusable = false;
  };
  using ReadResult = std::expected<std::vector<std::uint8_t>, ReadFailure>;

  std::expected<std::vector<std::uint8_t>, CaptureError> read_and_encode();
  ReadResult read_with_shm();
  ReadResult read_with_get_image();
  // Platform failure unless an image of `depth` and `length` bytes holds the frame.
  std::expected<void, CaptureError> check_image(std::uint8_t depth, std::size_t length, const char* step) const;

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
