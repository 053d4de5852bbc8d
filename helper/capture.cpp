#include "helper/capture.h"

#include <utility>

namespace vellmark::helper {

CaptureError CaptureError::permission_denied(std::string text) {
  return CaptureError(Kind::PermissionDenied, std::move(text));
}

CaptureError CaptureError::no_active_session() { return CaptureError(Kind::NoActiveSession, {}); }

CaptureError CaptureError::platform(std::string text) {
  return CaptureError(Kind::Platform, std::move(text));
}

CaptureError CaptureError::encode(std::string text) {
  return CaptureError(Kind::Encode, std::move(text));
}

std::string CaptureError::display() const {
  switch (kind_) {
    case Kind::PermissionDenied:
      return "screen capture permission not granted: " + text_;
    case Kind::NoActiveSession:
      return "no active user session";
    case Kind::Platform:
      return "platform capture failure: " + text_;
    case Kind::Encode:
      return "png encoding failure: " + text_;
  }
  return "platform capture failure: " + text_;
}

}  // namespace vellmark::helper
