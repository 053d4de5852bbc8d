#pragma once
// The capture interface shared by the service and the helper: a Capturer
// takes one screenshot of the primary display and returns it as a PNG.
//
// The service's implementation talks to the helper over its socket; the
// helper's own implementation reads the X display (helper/x11_capturer.h).
// The display texts of CaptureError cross the helper socket unchanged, and
// the service maps them back by the phrases "no active user session" and
// "permission not granted", so they are part of the protocol.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

namespace vellmark::helper {

// One capture, owned by the caller of Capturer::capture.
struct Screenshot {
  std::vector<std::uint8_t> png;     // a complete PNG file of the primary display
  std::uint32_t width = 0;           // image width in pixels
  std::uint32_t height = 0;          // image height in pixels
  std::uint64_t captured_at_ms = 0;  // milliseconds since the Unix epoch

  friend bool operator==(const Screenshot&, const Screenshot&) = default;
};

// Why a capture failed.
class CaptureError {
 public:
  enum class Kind { PermissionDenied, NoActiveSession, Platform, Encode };

  // "screen capture permission not granted: " + text
  static CaptureError permission_denied(std::string text);
  // "no active user session"
  static CaptureError no_active_session();
  // "platform capture failure: " + text
  static CaptureError platform(std::string text);
  // "png encoding failure: " + text
  static CaptureError encode(std::string text);

  Kind kind() const { return kind_; }
  // The payload text (empty for NoActiveSession).
  const std::string& text() const { return text_; }
  // The display text above; sent as-is in a failed reply.
  std::string display() const;

  friend bool operator==(const CaptureError&, const CaptureError&) = default;

 private:
  CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

using CaptureResult = std::expected<Screenshot, CaptureError>;

// A source of screenshots. Implementations must be safe to share between the
// threads of the caller's runtime; the operation may resume on another thread.
class Capturer {
 public:
  virtual ~Capturer() = default;

  // Takes one screenshot. Completes with the Screenshot, or with the
  // CaptureError that says why none could be taken.
  virtual asio::awaitable<CaptureResult> capture() = 0;
};

// Makes a capturer for one request (the helper makes a new one per capture).
using CapturerFactory = std::function<std::expected<std::unique_ptr<Capturer>, CaptureError>()>;

}  // namespace vellmark::helper
