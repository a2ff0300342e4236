// The primary screen as the report parameters read it: size in pixels,
// pixels per logical inch and physical size. The window toolkit publishes
// the facts when it has a screen; reporting threads read them at any time.
// Without a published record (no toolkit yet, headless runs) the readers
// get none and report their defaults.
#pragma once

#include <optional>

namespace param {

struct ScreenFacts {
  int width = 0;  // pixels
  int height = 0;
  double dpi = 96;   // pixels per logical inch
  int width_mm = 0;  // physical size; 0 when the screen does not say
  int height_mm = 0;
};

// Thread-safe; nullopt until a record is published (or after none was).
std::optional<ScreenFacts> CurrentScreenFacts();
void PublishScreenFacts(std::optional<ScreenFacts> facts);

}  // namespace param
