#include "src/report/screen_facts.h"

#include "platform/desktop/display.h"

namespace param {

namespace {

std::optional<ScreenFacts> DisplayScreen() {
  // One connection per process: the screen of a short run does not change.
  static const std::optional<ScreenFacts> screen = []() -> std::optional<ScreenFacts> {
    const auto info = platform::display::ReadScreen();
    if (!info) return std::nullopt;
    return ScreenFacts{info->width, info->height, info->dpi, info->width_mm, info->height_mm};
  }();
  return screen;
}

}  // namespace

std::optional<ScreenFacts> CurrentScreenFacts() {
  if (platform::ui::Runtime::Current()) return platform::ui::CurrentScreenFacts();
  return DisplayScreen();
}

}  // namespace param
