// The primary screen as the report parameters read it, from any reporting
// thread: while a window runtime exists, the record it publishes (size in
// pixels, pixels per logical inch, physical size; none for a headless one
// given none); without one (silent runs, and a windowed run before its first
// window) the X display's default screen, read once per process. Without
// either there is none and the readers report their defaults.
#pragma once

#include <optional>

#include "platform/ui/ui_window.h"

namespace param {

using ScreenFacts = platform::ui::ScreenFacts;

std::optional<ScreenFacts> CurrentScreenFacts();

}  // namespace param
