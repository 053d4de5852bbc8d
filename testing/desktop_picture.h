#pragma once
// DesktopPicture: paints a desktop-like picture straight onto the root
// window of an X display (a wallpaper, a taskbar, two application windows)
// and, on request, one more window filled with a trigger colour, the one a
// LocalJudge flags. A whole system run on a private X server shows it, so
// that some of its captures are flagged and others are not.

#include <cstdint>
#include <memory>
#include <string>

namespace vellmark::testing {

class DesktopPicture {
 public:
  // Connects to `display` (":3"). Throws std::runtime_error when it cannot.
  DesktopPicture(const std::string& display, std::uint32_t trigger_colour);
  ~DesktopPicture();
  DesktopPicture(const DesktopPicture&) = delete;
  DesktopPicture& operator=(const DesktopPicture&) = delete;

  // Paints the whole picture, with the trigger window when `with_trigger`,
  // and waits until the server has drawn it. The trigger window covers a
  // ninth of the screen, and its colour, below the title bar, 10.2% of it.
  // Throws std::runtime_error when the server is gone.
  void paint(bool with_trigger);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
  std::uint32_t trigger_colour_;
};

}  // namespace vellmark::testing
