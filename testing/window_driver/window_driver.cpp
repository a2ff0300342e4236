/*
 * Finds, reads and drives the windows of other processes on an X display. Lookups walk the root
 * window's children afresh, parse the JSON that a window publishes as a property, and hand back
 * copies, so a ShownWindow is a snapshot that goes stale when the window moves or changes. Waits
 * repeat such lookups through WaitUntil. Clicks and keys go through xdotool, the pasted folder
 * path through xclip, and pixels are read from the root window with cairo. Open must come first:
 * it makes the connection and the atoms that the other calls share through Impl.
 */
#include "testing/window_driver/window_driver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process/process.h"
#include "platform/ui/gtk/gtk_testing.h"
#include "testing/scoped_root.h"
#include "testing/xvfb.h"

namespace window_driver {

namespace {

// A window may go away between listing and reading it: Xlib's default
// handler would end the process for the BadWindow that follows.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// Gives the value as text whatever the property's type: 8-bit data byte for byte, 32-bit data as
// the first item in decimal, so a process id of 4321 comes back as "4321". A missing property, a
// vanished window, 16-bit data and an empty 32-bit list give nullopt; an empty 8-bit property
// gives an empty string.
std::optional<std::string> ReadProperty(Display* display, ::Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  // Up to 4 MiB (the length is in 32-bit units).
  if (XGetWindowProperty(display, window, property, 0, 1 << 20, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) != Success ||
      !data) {
    return std::nullopt;
  }
  std::optional<std::string> value;
  if (format == 8) {
    value = std::string(reinterpret_cast<const char*>(data), count);
  } else if (format == 32 && count > 0) {
    // 32-bit items come as longs.
    value = std::to_string(*reinterpret_cast<const unsigned long*>(data));
  }
  // Xlib allocated the buffer, so it is freed here, after `value` has taken its copy.
  XFree(data);
  return value;
}

// The array's order is left, top, right, bottom. A shorter array or an item that is not a number
// throws instead of giving a partial box.
Box ToBox(const nlohmann::json& r) {
  return {r.at(0).get<int>(), r.at(1).get<int>(), r.at(2).get<int>(), r.at(3).get<int>()};
}

}  // namespace

// With duplicate names the first one listed wins. The pointer goes into `controls`, so it must not
// outlive this ShownWindow or a change to that vector.
const ShownControl* ShownWindow::Find(std::string_view name) const {
  for (const auto& c : controls) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// An empty result does not tell a missing control from one without text; Shows does.
std::string ShownWindow::TextOf(std::string_view name) const {
  const ShownControl* c = Find(name);
  return c ? c->text : std::string();
}

struct Screen::Impl {
  Display* display = nullptr;
  Atom clipboard = None;
  // The property that marks a toolkit window and holds its JSON. Describe looks for it, and
  // ForeignWindows takes its absence as the sign of a desktop dialog.
  Atom shown = None;
  Atom pid = None;
  Atom net_name = None;

  // The window itself when it carries the property, else one of its
  // children (a window manager puts each top-level window into a frame).
  std::optional<ShownWindow> Describe(::Window window, int stacking) {
    XWindowAttributes attributes;
    // IsViewable also requires every ancestor to be mapped, so a window inside an unmapped frame
    // is passed over too.
    if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) {
      return std::nullopt;
    }
    if (auto value = ReadProperty(display, window, shown)) {
      // With exceptions turned off, malformed text yields a discarded value, and the window is
      // skipped instead of ending the whole listing.
      const auto json = nlohmann::json::parse(*value, nullptr, false);
      if (json.is_discarded()) return std::nullopt;
      ShownWindow out;
      out.xid = window;
      // The place of the top-level window the search began at: a framed window gets its frame's
      // place, although `xid` is its own.
      out.stacking = stacking;
      out.window_class = json.value("class", "");
      // Stays 0 without the property; such a window is then found only by lookups that ask for no
      // particular process.
      if (auto p = ReadProperty(display, window, pid)) out.pid = std::atoi(p->c_str());
      if (auto t = ReadProperty(display, window, net_name)) out.title = *t;
      int x = 0;
      int y = 0;
      ::Window child;
      // The attributes give a position relative to the parent, which may be a frame, so the
      // window's origin is translated to the root's coordinates.
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
      out.frame = {x, y, x + attributes.width, y + attributes.height};
      const Box client = ToBox(json.at("client"));
      // The published client area is relative to the window. With the window at (100, 50), a
      // client of [5, 30, 405, 330] becomes (105, 80, 505, 380) on the screen.
      out.client = {x + client.left, y + client.top, x + client.right, y + client.bottom};
      for (const auto& c : json.at("controls")) {
        ShownControl control;
        control.name = c.value("name", "");
        control.kind = c.value("kind", "");
        // Kept relative to the client area; Click adds the client's origin.
        control.rect = ToBox(c.at("rect"));
        control.enabled = c.value("enabled", true);
        control.text = c.value("text", "");
        if (c.contains("selected")) control.selected = c["selected"].get<bool>();
        if (c.contains("value")) control.value = c["value"].get<int>();
        out.controls.push_back(std::move(control));
      }
      return out;
    }
    ::Window root_return;
    ::Window parent;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<ShownWindow> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
      // Checking for the property before recursing keeps the search to the direct children; the
      // first one that can be described ends the loop.
      if (ReadProperty(display, children[i], shown)) found = Describe(children[i], stacking);
    }
    if (children) XFree(children);
    return found;
  }

  // The process's mapped top-level windows that describe no controls (the
  // desktop's own dialogs), as areas of the screen.
  std::vector<Box> ForeignWindows(int owner) {
    std::vector<Box> out;
    ::Window root_return;
    ::Window parent;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return out;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      // PickFolder takes whatever is listed here for an open dialog, so windows narrower than 50
      // pixels are kept out.
      if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable || a.width < 50) continue;
      const auto p = ReadProperty(display, children[i], pid);
      if (!p || std::atoi(p->c_str()) != owner || ReadProperty(display, children[i], shown)) continue;
      // These are direct children of the root, so their positions are already screen coordinates
      // and need no translation as in Describe.
      out.push_back({a.x, a.y, a.x + a.width, a.y + a.height});
    }
    if (children) XFree(children);
    return out;
  }
};

std::unique_ptr<Screen> Screen::Open(std::string* error) {
  // The handler holds for the whole process, so it also covers other Xlib connections and stays
  // after this Screen is gone.
  XSetErrorHandler(IgnoreXError);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    if (error)
      *error = "cannot open the display " + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(none)");
    return nullptr;
  }
  std::unique_ptr<Screen> screen(new Screen);
  screen->impl_ = std::make_unique<Impl>();
  screen->impl_->display = display;
  // False creates the atom if it does not exist yet, so the driver may start before the program
  // that publishes the property.
  screen->impl_->shown = XInternAtom(display, platform::ui::gtk_testing::kShownControlsProperty, False);
  screen->impl_->pid = XInternAtom(display, "_NET_WM_PID", False);
  screen->impl_->net_name = XInternAtom(display, "_NET_WM_NAME", False);
  screen->impl_->clipboard = XInternAtom(display, "CLIPBOARD", False);
  return screen;
}

Screen::~Screen() {
  // Closing the connection also makes the server destroy the windows that Cover created on it.
  if (impl_ && impl_->display) XCloseDisplay(impl_->display);
}

std::vector<ShownWindow> Screen::Windows(int pid) {
  Display* display = impl_->display;
  std::vector<ShownWindow> out;
  ::Window root_return;
  ::Window parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  // Children of the root come bottom to top: the stacking order.
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    // The index counts unmapped and foreign windows too, so stacking values can have gaps but
    // still compare correctly: with toolkit windows second and fourth in the list, they get 1 and
    // 3.
    auto window = impl_->Describe(children[i], static_cast<int>(i));
    if (window && (pid == 0 || window->pid == pid)) out.push_back(std::move(*window));
  }
  if (children) XFree(children);
  return out;
}

std::optional<ShownWindow> Screen::Find(std::string_view window_class, int pid) {
  auto windows = Windows(pid);
  // Windows lists bottom to top, so the first match from the back is the top-most.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (it->window_class == window_class) return std::move(*it);
  }
  return std::nullopt;
}

std::optional<ShownWindow> Screen::WaitFor(std::string_view window_class, int pid,
                                           const std::function<bool(const ShownWindow&)>& ready,
                                           std::chrono::milliseconds timeout) {
  std::optional<ShownWindow> found;
  WaitUntil(
      [&] {
        found = Find(window_class, pid);
        return found && ready(*found);
      },
      timeout);
  // At the deadline `found` may hold a window that was not ready. `ready` runs again on the same
  // snapshot, so it must give the same answer when repeated.
  if (found && !ready(*found)) found.reset();
  return found;
}

std::optional<ShownWindow> Screen::WaitForControl(std::string_view window_class, int pid, std::string_view control,
                                                  bool enabled, std::chrono::milliseconds timeout) {
  return WaitFor(
      window_class, pid,
      [&](const ShownWindow& w) {
        const ShownControl* c = w.Find(control);
        // Without `enabled` any shown control will do, a disabled one included.
        return c && (!enabled || c->enabled);
      },
      timeout);
}

bool Screen::WaitUntilGone(std::string_view window_class, int pid, std::chrono::milliseconds timeout) {
  // A window that has not appeared yet counts as gone, so this returns true at once if called too
  // early.
  return WaitUntil([&] { return !Find(window_class, pid); }, timeout);
}

bool Screen::Click(const ShownWindow& window, std::string_view control) {
  const ShownControl* c = window.Find(control);
  if (!c) return false;
  // With the client at (105, 80) and a rect of [10, 20, 110, 60], the click lands at (165, 120).
  // The position comes from the snapshot, and a disabled control is clicked all the same, so
  // callers look the window up just before, as with WaitForControl.
  const int x = window.client.left + (c->rect.left + c->rect.right) / 2;
  const int y = window.client.top + (c->rect.top + c->rect.bottom) / 2;
  // Through the pointer, as a user's mouse: a move there, then press and
  // release of the left button.
  const auto code =
      testing_support::RunXTool("xdotool", {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  return code && *code == 0;
}

std::vector<Box> Screen::DesktopDialogs(int pid) { return impl_->ForeignWindows(pid); }

// `timeout` applies afresh to each of the waits (dialog shown, clipboard taken, path pasted,
// dialog gone), so the call can last about four times as long.
bool Screen::PickFolder(int pid, const std::filesystem::path& folder, std::chrono::milliseconds timeout) {
  std::vector<Box> dialogs;
  if (!WaitUntil([&] { return !(dialogs = impl_->ForeignWindows(pid)).empty(); }, timeout)) return false;
  // Without a window manager the keyboard follows the pointer.
  const Box& dialog = dialogs.front();
  // An empty result also compares unequal to 0, so a tool that gave no exit code counts as failed.
  if (testing_support::RunXTool("xdotool", {"mousemove", std::to_string((dialog.left + dialog.right) / 2),
                                            std::to_string((dialog.top + dialog.bottom) / 2)}) != 0) {
    return false;
  }
  const auto text = std::filesystem::temp_directory_path() / ("window_driver_clip_" + std::to_string(getpid()));
  testing_support::WriteHostFile(text, folder.string());
  // xclip in the foreground serves one paste and ends: once it has, the
  // path is in the dialog's entry and Enter can follow.
  const ::Window before = XGetSelectionOwner(impl_->display, impl_->clipboard);
  auto clip = platform::process::Spawn("/usr/bin/xclip",
                                       {"xclip", "-quiet", "-loops", "1", "-selection", "clipboard", text.string()});
  bool ok = clip && WaitUntil(
                        [&] {
                          const ::Window owner = XGetSelectionOwner(impl_->display, impl_->clipboard);
                          // A new owner shows that xclip holds the clipboard; pasting earlier
                          // would insert the old contents. None is ruled out because the former
                          // owner may merely have let go.
                          return owner != None && owner != before;
                        },
                        timeout);
  // Ctrl+A selects what the entry already holds, so that the paste replaces it.
  ok = ok && testing_support::RunXTool("xdotool", {"key", "ctrl+l", "ctrl+a", "ctrl+v"}) == 0;
  ok = ok && clip->Wait(timeout) == platform::process::WaitResult::kExited;
  // After a failure xclip may still be waiting for a paste, so it is ended before its input file
  // is removed.
  if (clip && !ok) {
    clip->Kill();
    clip->Wait(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove(text, ec);
  ok = ok && testing_support::RunXTool("xdotool", {"key", "Return"}) == 0;
  // Success needs every foreign window of the process to be gone, not just the one that was typed
  // into.
  return ok && WaitUntil([&] { return impl_->ForeignWindows(pid).empty(); }, timeout);
}

unsigned long Screen::Cover(const Box& area) {
  Display* display = impl_->display;
  const int screen = DefaultScreen(display);
  // X refuses windows of zero width or height, hence the minimum of 1.
  const ::Window window = XCreateSimpleWindow(
      display, DefaultRootWindow(display), area.left, area.top, static_cast<unsigned>(std::max(1, area.width())),
      static_cast<unsigned>(std::max(1, area.height())), 0, BlackPixel(display, screen), WhitePixel(display, screen));
  if (!window) return 0;
  XMapRaised(display, window);
  // Requests are buffered in this client; the sync makes the server process them before the caller
  // goes on to look at the screen or click.
  XSync(display, False);
  return window;
}

int Screen::Stacking(unsigned long xid) {
  Display* display = impl_->display;
  ::Window root_return;
  ::Window parent;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return -1;
  int at = -1;
  for (unsigned int i = 0; i < count; ++i) {
    // Only direct children of the root are compared, so a window inside a window manager's frame
    // gives -1 for its own id.
    if (children[i] == xid) at = static_cast<int>(i);
  }
  if (children) XFree(children);
  return at;
}

namespace {

// An image of the screen's pixels inside `area` (clipped to the screen);
// nullptr when nothing of it is on the screen. `clipped` gets the part read.
cairo_surface_t* Capture(Display* display, const Box& area, Box* clipped) {
  // On a screen 1280 wide and 1024 high, an area of (-10, 20, 300, 200) is clipped to (0, 20, 300,
  // 200). The caller owns the returned surface and must destroy it.
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen);
  const int height = DisplayHeight(display, screen);
  *clipped =
      Box{std::max(0, area.left), std::max(0, area.top), std::min(width, area.right), std::min(height, area.bottom)};
  if (clipped->width() <= 0 || clipped->height() <= 0) return nullptr;
  XSync(display, False);
  cairo_surface_t* root =
      cairo_xlib_surface_create(display, DefaultRootWindow(display), DefaultVisual(display, screen), width, height);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, clipped->width(), clipped->height());
  cairo_t* cr = cairo_create(image);
  // The negative offset puts the clipped area's top-left corner at the image's (0, 0).
  cairo_set_source_surface(cr, root, -clipped->left, -clipped->top);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_destroy(root);
  cairo_surface_flush(image);
  return image;
}

}  // namespace

bool Screen::SavePng(const Box& area, const std::filesystem::path& file) {
  Box clipped;
  cairo_surface_t* image = Capture(impl_->display, area, &clipped);
  if (!image) return false;
  std::error_code ec;
  // An error here is not looked at: if the folder is missing, writing the PNG fails and gives the
  // false.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const bool ok = cairo_surface_write_to_png(image, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(image);
  return ok;
}

Screen::Pixels Screen::Grab(const Box& area) {
  Pixels pixels;
  cairo_surface_t* image = Capture(impl_->display, area, &pixels.area);
  // Capture has already filled `pixels.area`, possibly with a negative size, so a fresh value is
  // returned to give an empty area as well.
  if (!image) return {};
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  pixels.rgb.reserve(static_cast<size_t>(pixels.area.width()) * static_cast<size_t>(pixels.area.height()));
  for (int y = 0; y < pixels.area.height(); ++y) {
    // Rows lie `stride` bytes apart, which may be more than the pixels take up. Each pixel is a
    // 32-bit word whose top byte is undefined in this format, hence the mask.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < pixels.area.width(); ++x) pixels.rgb.push_back(row[x] & 0xFFFFFF);
  }
  cairo_surface_destroy(image);
  return pixels;
}

Box Screen::Around(const std::vector<ShownWindow>& windows) {
  if (windows.empty()) return {};
  // Starting from a real frame matters, as a zero box would pull the corner to (0, 0). Frames
  // (100, 50, 300, 200) and (250, 20, 400, 180) give (100, 20, 400, 200).
  Box box = windows[0].frame;
  for (const auto& w : windows) {
    box.left = std::min(box.left, w.frame.left);
    box.top = std::min(box.top, w.frame.top);
    box.right = std::max(box.right, w.frame.right);
    box.bottom = std::max(box.bottom, w.frame.bottom);
  }
  return box;
}

// `done` is tried before the clock is read, so it runs at least once even with a zero timeout. It
// is not interrupted, so a slow check can overrun the deadline.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace window_driver
