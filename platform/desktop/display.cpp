/*
 * Takes one reading of the default screen over a short-lived X connection. A missing or unusable
 * Xft.dpi text leaves the dpi at the default of ScreenInfo, and the reading still succeeds.
 */
#include "platform/desktop/display.h"

#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

namespace platform::display {

std::optional<double> ParseXftDpi(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  // Refuses text without a number and trailing characters, so "96dpi" fails. The negated
  // comparison also catches NaN, and the upper bound catches infinity.
  if (end == text || *end != '\0' || !(value > 0) || value > 10000) return std::nullopt;
  return value;
}

std::optional<ScreenInfo> ReadScreen() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return std::nullopt;
  Display* display = XOpenDisplay(name);
  if (!display) return std::nullopt;
  const int screen = DefaultScreen(display);
  ScreenInfo info;
  info.width = DisplayWidth(display, screen);
  info.height = DisplayHeight(display, screen);
  info.width_mm = DisplayWidthMM(display, screen);
  info.height_mm = DisplayHeightMM(display, screen);
  // The desktop's font resolution is its logical-inch setting, as the window
  // toolkit reads it.
  if (const auto dpi = ParseXftDpi(XGetDefault(display, "Xft", "dpi"))) info.dpi = *dpi;
  // Closed only after the dpi text has been parsed, as that text belongs to Xlib.
  XCloseDisplay(display);
  return info;
}

}  // namespace platform::display
