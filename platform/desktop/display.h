// The desktop's screen read straight from the X display that DISPLAY names,
// for readers that run without a window toolkit (silent runs, and the time
// before an install window exists). Each call opens its own connection and
// closes it again; no toolkit state is touched.
#pragma once

#include <optional>

namespace platform::display {

struct ScreenInfo {
  int width = 0;  // pixels
  int height = 0;
  double dpi = 96;   // pixels per logical inch: the desktop's "Xft.dpi", 96 when unset
  int width_mm = 0;  // physical size; 0 when the server does not say
  int height_mm = 0;
};

// The display's default screen; nullopt when DISPLAY is unset or the
// display cannot be opened.
std::optional<ScreenInfo> ReadScreen();

// The logical dpi in an "Xft.dpi" resource text; nullopt when it is not a
// positive number.
std::optional<double> ParseXftDpi(const char* text);

}  // namespace platform::display
