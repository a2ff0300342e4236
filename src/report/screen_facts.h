// The primary screen as the report parameters read it: the record the window
// toolkit publishes (size in pixels, pixels per logical inch, physical size),
// read from any reporting thread. Without a window runtime (headless runs,
// before the first window) there is none and the readers report their
// defaults.
#pragma once

#include <optional>

#include "platform/ui/ui_window.h"

namespace param {

using ScreenFacts = platform::ui::ScreenFacts;

inline std::optional<ScreenFacts> CurrentScreenFacts() { return platform::ui::CurrentScreenFacts(); }

}  // namespace param
