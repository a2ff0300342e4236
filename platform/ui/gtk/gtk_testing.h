// What tests and benchmarks ask of the GTK runtime beyond the toolkit's
// interface. Declared without GTK types, so no GTK header leaves this folder.
#pragma once

#include <filesystem>

namespace platform::ui {

class Window;

namespace gtk_testing {

// Writes the whole X screen as a PNG file (window thread only); false when
// there is no GTK runtime or the file cannot be written.
bool SaveScreenPng(const std::filesystem::path& file);

// Whether a compositing manager runs on the display now, as GTK sees it.
bool IsComposited();

// How many frames the window has drawn on the display so far.
int FramesDrawn(const Window& window);

}  // namespace gtk_testing
}  // namespace platform::ui
