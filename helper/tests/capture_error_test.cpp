#include "helper/capture.h"

#include <gtest/gtest.h>

namespace vellmark::helper {
namespace {

TEST(CaptureError, DisplayTextsAreTheOnesSentOverTheSocket) {
  const std::pair<CaptureError, std::string> cases[] = {
      {CaptureError::permission_denied("by policy"), "screen capture permission not granted: by policy"},
      {CaptureError::no_active_session(), "no active user session"},
      {CaptureError::platform("xcb_connect: x"), "platform capture failure: xcb_connect: x"},
      {CaptureError::encode("Invalid IHDR data"), "png encoding failure: Invalid IHDR data"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace vellmark::helper
