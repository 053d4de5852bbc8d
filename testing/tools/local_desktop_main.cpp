// vellmark-local-desktop: paints a desktop-like picture on an X display
// (testing/desktop_picture.h) and shows or hides the window in the trigger
// colour every period, so that a whole-system run on a private X server has
// some captures flagged and others not.
//
//   vellmark-local-desktop --display :N [--colour RRGGBB] [--period SECONDS]
//
// It starts without the trigger window, prints one line per change and stops
// on Ctrl-C (or SIGTERM).

#include <chrono>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "testing/desktop_picture.h"
#include "testing/local_judge.h"
#include "testing/tools/tool_support.h"

namespace tools = vellmark::testing::tools;

int main(int argc, char** argv) {
  const sigset_t stop = tools::hold_stop_signals();
  try {
    const auto options = tools::parse_options(argc, argv, {"--display", "--colour", "--period"});
    const auto display = tools::option(options, "display");
    if (!display) throw std::invalid_argument("--display is required");
    std::uint32_t colour = vellmark::testing::JudgeRule{}.colour;
    if (auto text = tools::option(options, "colour")) {
      auto parsed = vellmark::testing::parse_colour(*text);
      if (!parsed) throw std::invalid_argument("--colour takes RRGGBB in hexadecimal, not " + *text);
      colour = *parsed;
    }
    const auto period = std::chrono::milliseconds(
        static_cast<long>(std::stod(tools::option(options, "period").value_or("15")) * 1000));

    vellmark::testing::DesktopPicture picture(*display, colour);
    bool trigger = false;
    picture.paint(trigger);
    tools::print_event(fmt::format("desktop: painted on {}; the {} window comes and goes every {} ms", *display,
                                   vellmark::testing::colour_text(colour), period.count()));
    while (!tools::wait_for_stop(stop, period)) {
      trigger = !trigger;
      picture.paint(trigger);
      tools::print_event(trigger ? "desktop: trigger window shown" : "desktop: trigger window hidden");
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vellmark-local-desktop: %s\n", e.what());
    return 2;
  }
}
