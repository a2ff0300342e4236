// What tests and benchmarks ask of the GTK runtime beyond the toolkit's
// interface. Declared without GTK types, so no GTK header leaves this folder.
#pragma once

#include <filesystem>

namespace platform::ui {

class Window;

namespace gtk_testing {

// Every window of the GTK runtime describes its shown controls in this
// property of its X window, so that tools outside the process find them
// (testing/window_driver). Rewritten after a frame is drawn when it changed;
// UTF-8 JSON:
//   {"class": <window class>, "client": [l, t, r, b] (the client area in
//    the X window), "controls": [{"name", "kind", "rect": [l, t, r, b]
//    (in the client area as shown), "enabled", "text" (when any),
//    "selected" (options), "value" (progress bars)}, ...]}
// listing every named control that is shown, in document order. Places are
// in the X window's pixels (the desktop's scale and the window's own
// scale to the work area applied), as a pointer on the screen meets them.
inline constexpr char kShownControlsProperty[] = "_NUVAREL_SHOWN_CONTROLS";

// Writes the whole X screen as a PNG file (window thread only); false when
// there is no GTK runtime or the file cannot be written.
bool SaveScreenPng(const std::filesystem::path& file);

// Whether a compositing manager runs on the display now, as GTK sees it.
bool IsComposited();

// How many frames the window has drawn on the display so far.
int FramesDrawn(const Window& window);

}  // namespace gtk_testing
}  // namespace platform::ui
