// The installer's windows seen from outside its process, as a user (or a
// screen reader) meets them on an X display: the top-level windows of the
// window toolkit with the controls they show (the property the GTK runtime
// publishes, platform/ui/gtk/gtk_testing.h), real pointer input through
// xdotool at the centre of a named control, screenshots of the screen's
// pixels and the windows' stacking order.
//
// Used by the windowed end-to-end tests, the windowed demo (window_driver
// program) and the first-frame benchmark. Every wait has a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace window_driver {

struct Box {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

struct ShownControl {
  std::string name;
  std::string kind;  // "Button", "Label", ... (the skin's element names)
  Box rect;          // in the window's client area
  bool enabled = true;
  std::string text;              // UTF-8; empty when it shows none
  std::optional<bool> selected;  // options
  std::optional<int> value;      // progress bars
};

struct ShownWindow {
  unsigned long xid = 0;
  int pid = 0;               // of the owning process; 0 when it does not say
  std::string window_class;  // the toolkit's class ("nuvarel_install", ...)
  std::string title;
  Box frame;         // the X window on the screen
  Box client;        // the client area on the screen
  int stacking = 0;  // 0 for the bottom-most top-level window
  std::vector<ShownControl> controls;

  // The shown control of that name, or nullptr.
  const ShownControl* Find(std::string_view name) const;
  bool Shows(std::string_view name) const { return Find(name) != nullptr; }
  // The shown control's text; empty when it is not shown.
  std::string TextOf(std::string_view name) const;
};

class Screen {
 public:
  // Connects to $DISPLAY; nullptr (and why) when it cannot.
  static std::unique_ptr<Screen> Open(std::string* error = nullptr);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // The toolkit's mapped top-level windows, bottom to top; of one process
  // when `pid` is not 0.
  std::vector<ShownWindow> Windows(int pid = 0);
  // The top-most mapped window of the class (of the process when `pid` is
  // not 0).
  std::optional<ShownWindow> Find(std::string_view window_class, int pid = 0);
  // Waits until a window of the class (of the process when `pid` is not 0)
  // satisfies `ready`; the window then, nullopt at the deadline.
  std::optional<ShownWindow> WaitFor(std::string_view window_class, int pid,
                                     const std::function<bool(const ShownWindow&)>& ready,
                                     std::chrono::milliseconds timeout);
  // Waits until the class's window shows the control (enabled when asked).
  std::optional<ShownWindow> WaitForControl(std::string_view window_class, int pid, std::string_view control,
                                            bool enabled, std::chrono::milliseconds timeout);
  // Waits until no mapped window of the class (of the process) is left.
  bool WaitUntilGone(std::string_view window_class, int pid, std::chrono::milliseconds timeout);

  // Moves the pointer to the centre of the shown control and clicks the
  // left button there (xdotool: the X server's test extension, so the
  // program gets the input a user's mouse gives). False when the window
  // does not show the control or xdotool fails.
  bool Click(const ShownWindow& window, std::string_view control);

  // Picks `folder` in the folder chooser (the desktop's own dialog, not a
  // toolkit window) that the process opens: waits for the dialog, then, as
  // a user at the keyboard, opens its location entry (Ctrl+L), pastes the
  // folder's path there from the clipboard (xclip) and presses Enter; true
  // once the dialog is gone. Typing the path instead would race the entry's
  // completion of partly typed names.
  bool PickFolder(int pid, const std::filesystem::path& folder, std::chrono::milliseconds timeout);
  // The process's mapped dialogs of the desktop's own (the folder chooser),
  // which describe no controls: their areas on the screen.
  std::vector<Box> DesktopDialogs(int pid);

  // Puts a plain window of another client (this process) over `area`, as
  // another program's window would lie over the installer's; it stays until
  // the Screen goes. Its id, 0 when it cannot be made.
  unsigned long Cover(const Box& area);
  // The top-level window's place in the stacking order (0 for the bottom),
  // -1 when it is not mapped at the top level.
  int Stacking(unsigned long xid);

  // Writes the screen's pixels inside `area` (clipped to the screen) as a
  // PNG file, folders created; false when that fails.
  bool SavePng(const Box& area, const std::filesystem::path& file);
  // The screen's pixels inside `area` (clipped to the screen): `area` is
  // the part read, `rgb` its pixels row by row as 0xRRGGBB; empty when it
  // cannot be read.
  struct Pixels {
    Box area;
    std::vector<uint32_t> rgb;
    // The pixel at screen point (x, y), which lies inside `area`.
    uint32_t At(int x, int y) const { return rgb[static_cast<size_t>((y - area.top) * area.width() + x - area.left)]; }
  };
  Pixels Grab(const Box& area);
  // The smallest area holding every window given.
  static Box Around(const std::vector<ShownWindow>& windows);

 private:
  Screen() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Polls `done` (every 20 ms) until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace window_driver
