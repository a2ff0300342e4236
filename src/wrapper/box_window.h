// What the installer's two boxes share: the runtime they run on, their
// title, and the modal run over an owner window (or centred on the screen
// without one).
//
// A box runs on the window thread's runtime. At start-up, before any window
// exists, there is none: the box then brings up a runtime on the display for
// its own life. Without a display the box cannot be shown and its call
// answers 0, as a box closed by the window manager would.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/ui_window.h"

namespace box_window {

// The runtime a box runs on: the one that lives, or one made for the box.
class ScopedBoxRuntime {
 public:
  ScopedBoxRuntime();
  ~ScopedBoxRuntime();
  ScopedBoxRuntime(const ScopedBoxRuntime&) = delete;
  ScopedBoxRuntime& operator=(const ScopedBoxRuntime&) = delete;
  bool ok() const { return ok_; }

 private:
  std::unique_ptr<platform::ui::Runtime> own_;
  bool ok_ = false;
};

// The boxes' window title: the run's display name, or "岚舟拾贝匣" when it
// has none.
std::u16string BoxTitle();

// Makes the box's window (owned by `owner`, which may be null), lets
// `setup` fill its controls, centres it and runs it modally: the owner takes
// no input meanwhile, and every window of the thread keeps handling its
// posted messages and timers. Returns the close code; 0 when the box could
// not be shown (the reason is logged). The process's stop (process_stop.h)
// ends the box's loop with 0, and a box is not shown at all once the stop
// was requested: nobody would be there to answer it.
uint32_t RunModal(const ScopedBoxRuntime& runtime, platform::ui::Window& box, platform::ui::Window* owner,
                  const std::function<void()>& setup);

// Closes every box whose modal loop runs, as the window manager's close
// would (each call answers 0); on the window thread. The run's window goes
// while a box waits for the user (a stop from another thread): the loops
// of the boxes end, so that the window's loop can end too.
void CloseOpenBoxes();

// Called with every box that is about to run modally, after its setup. For
// tests, which drive the box from there; an empty function removes it.
void SetOpenObserver(std::function<void(platform::ui::Window& box)> observer);

}  // namespace box_window
