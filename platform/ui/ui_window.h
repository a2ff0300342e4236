// Windows of the window toolkit: a skin shown in a top-level window, its
// input, control timers, close codes, modal loops and messages posted from
// other threads; and the runtime that runs them.
//
// A `Runtime` is the loop of the one thread that owns every window (the
// window thread): the GTK 3 runtime shows real windows on the display; the
// headless runtime has the same interface with no display at all, a virtual
// clock for timers, synthetic clicks by control name, a folder chooser that
// answers at once and a clipboard in memory. One runtime lives in a process
// at a time; windows are created on its thread, use it, and are destroyed
// before it.
//
// A `Window` is subclassed by the program (class name, skin file, InitWindow,
// Notify, HandleCustomMessage, OnClose). Everything about a window is done on
// the window thread, except through its `WindowHandle`: posting a message
// that carries an owned record, and `Close`. A post to a window that is gone
// fails and frees the record; a message still queued when its window goes is
// freed unhandled. Messages are handled in the order they were posted (so
// the posts of one thread arrive in their order), by whichever loop of the
// window thread runs: a box's modal loop keeps handling the posts and timers
// of every other window.
//
// Input: the pointer makes buttons and options hot and pushed; a press and
// release on the same enabled control is a "click" notification carrying
// the control (an option's is delivered before its tick changes); a press
// on the caption area elsewhere drags the window; a press on an enabled,
// writable edit gives it the keyboard focus, and typed text goes into it.
// While a window is disabled (the owner of an open box) it takes no input.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui {

class Window;
class Runtime;

// ---------------------------------------------------------------- notifications

enum class NotifyType { kClick, kTimer };

struct Notification {
  NotifyType type = NotifyType::kClick;
  Control* sender = nullptr;
  int timer_id = 0;  // kTimer only
};

// ---------------------------------------------------------------- messages

// Message ids in the numbering of the Windows messages they stand for;
// a program's own messages start at kMessageUser.
inline constexpr uint32_t kMessageClose = 0x0010;
inline constexpr uint32_t kMessageUser = 0x0400;

// An owned record of any type travelling with a message; freed with the
// message unless its handler takes it.
class Payload {
 public:
  Payload() = default;
  template <class T>
  explicit Payload(std::unique_ptr<T> record)
      : data_(record.release(), [](void* p) { delete static_cast<T*>(p); }), type_(&typeid(T)) {}

  bool empty() const { return !data_; }
  // The record when it is a T; nullptr otherwise.
  template <class T>
  T* Get() const {
    return data_ && *type_ == typeid(T) ? static_cast<T*>(data_.get()) : nullptr;
  }
  template <class T>
  std::unique_ptr<T> Take() {
    T* p = Get<T>();
    if (p) data_.release();
    if (p) type_ = nullptr;
    return std::unique_ptr<T>(p);
  }

 private:
  std::unique_ptr<void, void (*)(void*)> data_{nullptr, [](void*) {}};
  const std::type_info* type_ = nullptr;
};

struct Message {
  uint32_t id = 0;
  Payload payload;
};

namespace detail {
struct Mailbox;
}

// Where other threads reach a window. Copyable; every call is thread-safe.
class WindowHandle {
 public:
  WindowHandle() = default;

  // Queues the message for the window's thread. False when there is no
  // window (never created, or destroyed): the payload is freed then.
  bool Post(uint32_t id, Payload payload = {}) const;
  template <class T>
  bool Post(uint32_t id, std::unique_ptr<T> record) const {
    return Post(id, Payload(std::move(record)));
  }
  // Posts the close request with the code (see Window::Close).
  bool Close(int code) const;
  // Whether the window still exists (it may be gone a moment later).
  bool IsAlive() const;
  explicit operator bool() const { return IsAlive(); }
  friend bool operator==(const WindowHandle& a, const WindowHandle& b) { return a.box_ == b.box_; }

 private:
  friend class Window;
  friend class Runtime;
  std::shared_ptr<detail::Mailbox> box_;
};

// ---------------------------------------------------------------- screen

// The primary screen as the report getters want it. Published by the
// runtime on its thread (at its start and when the screen changes) and read
// from any thread.
struct ScreenFacts {
  int width = 0;  // pixels
  int height = 0;
  double dpi = 96;   // pixels per logical inch
  int width_mm = 0;  // physical size; 0 when the screen does not say
  int height_mm = 0;
  friend bool operator==(const ScreenFacts&, const ScreenFacts&) = default;
};
// The facts last published; nullopt without a screen (no runtime, or a
// headless one given none).
std::optional<ScreenFacts> CurrentScreenFacts();

// ---------------------------------------------------------------- windows

enum class ShowCommand { kHide, kShow, kShowNormal, kMinimize };

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct CreateOptions {
  Window* owner = nullptr;  // a box's owner; nullptr for none
  std::u16string title;
  // Where the client area's top left goes on the screen (moved in as far as
  // the window must to lie inside the work area); nullopt: centred on the
  // owner, or on the screen without one.
  std::optional<Point> position;
  // Where the skin is read from; nullptr: the resource archive
  // (ResourceZipHandle()).
  std::shared_ptr<const SkinArchive> archive;
};

class Window {
 public:
  Window();
  // Destroys the window if it still exists (OnFinalMessage is not called).
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // ---- what a program's window supplies
  virtual std::string WindowClassName() const = 0;
  virtual std::string SkinFile() const = 0;
  // Called once the skin is loaded and the window exists, before Create
  // returns.
  virtual void InitWindow() {}
  // Every click and timer notification of the window's controls.
  virtual void Notify(const Notification& notification) {}
  // Every posted message but the close request; true when it was handled.
  // The payload is freed after the call unless the handler takes it.
  virtual bool HandleCustomMessage(Message& message) { return false; }
  // A close request: `code` is Close's code, 0 when the window manager asked
  // (Alt+F4, the title bar). Return true to keep the window.
  virtual bool OnClose(int code) { return false; }
  // After the window is destroyed by a close.
  virtual void OnFinalMessage() {}

  // ---- life
  // Loads the skin, makes the native window (hidden) and runs InitWindow.
  // False, with the reason in `error`, without a runtime, off its thread, when
  // the skin cannot be loaded or the window cannot be made.
  bool Create(const CreateOptions& options, std::string* error = nullptr);
  bool IsAlive() const;
  WindowHandle Handle() const { return handle_; }
  // Posts the close request with the code; the current handler finishes
  // first. A close that goes through destroys the window, and its modal
  // loop returns the code.
  void Close(int code) { handle_.Close(code); }
  // Shows the window and runs a loop on the window thread until it is
  // destroyed (or the runtime is told to quit); returns the close code.
  // The owner takes no input meanwhile. -1 when the window does not exist.
  int ShowModal();

  // ---- the native window
  void ShowWindow(ShowCommand command);
  bool IsVisible() const;
  bool IsMinimized() const;
  void BringToFront();
  // A window keeps inside the screen's work area, whatever the desktop's
  // scale: one larger than the work area is shown smaller, as a whole (its
  // drawing and its input scaled alike; its controls keep their sizes in
  // client coordinates), and its placements (at Create, by CenterWindow and
  // after ResizeClient) move it in as far as they must.
  // Centres on the owner, or on the screen without one.
  void CenterWindow();
  // Exactly there, as the program asks.
  void Move(Point top_left);
  // The client area's place on the screen, at the size it is shown.
  Rect ClientRect() const;
  // The program's own resize of the client area (the skin's maximum limits
  // only the user); the window is fitted to the work area again and keeps
  // its top left where it can.
  void ResizeClient(Size size);
  void SetTitle(std::u16string title);
  const std::u16string& title() const { return title_; }
  // Big and small icon from the executable's icon group `id`, or from an
  // .ico or .png file (a Windows-form or host path). False when there is no
  // such icon or it cannot be read.
  bool SetIconResource(int id);
  bool SetIconFile(std::u16string_view path);
  // Whether the window takes input (false while a box it owns is open).
  bool IsEnabled() const { return input_enabled_; }

  // ---- controls
  Skin* skin() const { return skin_.get(); }
  Control* FindControl(std::string_view name) const;
  template <class T>
  T* Find(std::string_view name) const {
    return As<T>(FindControl(name));
  }
  // Starts (or restarts) the control's timer `id`; each period brings a
  // "timer" notification. False for a bad period or no window.
  bool SetTimer(Control* control, int id, int period_ms);
  void KillTimer(Control* control, int id);
  // The control that has the keyboard focus, or nullptr.
  Control* focused() const { return focused_; }
  // Lays the tree out now if a change asks for it (drawing and input do).
  void UpdateLayout();
  // The topmost shown button, option or edit at the point (enabled or not).
  Control* ControlAt(Point at);

  // ---- called by the runtimes with the pointer in client coordinates
  enum class Hit { kNothing, kControl, kCaption };
  void OnPointerMove(Point at);
  Hit OnPointerDown(Point at);
  void OnPointerUp(Point at);
  void OnPointerLeave();
  // Typed text and the editing keys, for the focused edit.
  void OnText(std::u16string_view text);
  void OnBackspace();
  // The window manager's close.
  void OnCloseRequest() { HandleCloseRequest(0); }
  void OnTimer(int key);
  // Draws the client area; the origin is its top left.
  void Paint(void* cairo_context);

 private:
  friend class Runtime;
  struct Timer {
    Control* control;
    int id;
  };

  void HandleMessage(Message& message);
  void HandleCloseRequest(int code);
  void DestroyNative();
  void Click(Control* control);
  void SetInputEnabled(bool enabled);
  // Tells the native window the share of its size it is shown at, so that
  // it fits into the work area.
  void FitToWorkArea();
  // Moves the client area's top left to `top_left`, or as near as the work
  // area allows.
  void Place(Point top_left);

  Runtime* runtime_ = nullptr;
  // The owner is kept by its handle: a box may outlive it.
  WindowHandle owner_;
  Window* Owner() const;
  struct Native;
  std::unique_ptr<Native> native_;
  WindowHandle handle_;
  std::shared_ptr<const SkinArchive> archive_;
  std::unique_ptr<Skin> skin_;
  std::u16string title_;
  Control* hot_ = nullptr;
  Control* pushed_ = nullptr;
  Control* focused_ = nullptr;
  bool input_enabled_ = true;
  bool disabled_owner_ = false;  // this window's modal loop disabled its owner

  int result_ = 0;
  std::vector<std::pair<int, Timer>> timers_;  // key -> control timer
  int next_timer_key_ = 1;
};

// ---------------------------------------------------------------- runtimes

class Runtime {
 public:
  virtual ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime; nullptr when none lives.
  static Runtime* Current();

  // Runs a loop until `done` is true after a handled event, or a quit.
  void RunUntil(const std::function<bool()>& done);
  // Ends every running loop; thread-safe. The quit holds until the
  // outermost loop has returned.
  void PostQuit();
  bool OnWindowThread() const;

  // A folder picked by the user (Windows form), or nullopt when cancelled.
  // The chooser opens at start_folder (Windows form), or at the nearest of
  // its parents that exists; at the home folder when none does. The
  // process's stop (platform/process/process_stop.h) cancels it, and once the stop
  // was requested no chooser opens.
  virtual std::optional<std::u16string> ChooseFolder(Window* owner, std::u16string_view title,
                                                     std::u16string_view start_folder) = 0;
  virtual void SetClipboardText(std::u16string_view text) = 0;
  virtual std::optional<std::u16string> ClipboardText() = 0;

  // ---- for the back ends
  class NativeWindow;
  struct Queue;

 protected:
  Runtime();
  // Runs one wait-and-dispatch step of the loop.
  virtual void Iterate() = 0;
  // Makes a waiting Iterate return (any thread).
  virtual void Wake() = 0;
  // Schedules DispatchOne on the window thread (any thread).
  virtual void ScheduleDispatch() = 0;
  virtual std::unique_ptr<NativeWindow> CreateNative(Window& window, const WindowAttributes& attributes,
                                                     Size client) = 0;
  // The screen's work area, for centring.
  virtual Rect WorkArea() const = 0;
  // Handles the oldest posted message; false when none is queued.
  bool DispatchOne();
  bool HasPosted() const;
  Queue& queue() const { return *queue_; }
  // The native window this runtime made for `window`; nullptr when none.
  static NativeWindow* NativeOf(const Window& window);
  static void PublishScreen(std::optional<ScreenFacts> facts);
  // Stops taking posts and frees what is queued. A back end calls it first
  // in its destructor: a post arriving later must not reach a half-destroyed
  // runtime.
  void Detach();

 private:
  friend class Window;
  friend class WindowHandle;
  std::shared_ptr<Queue> queue_;
  std::thread::id thread_;
  int loop_depth_ = 0;
};

// The runtime a back end gives one native window. Window-thread only.
class Runtime::NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void SetTitle(const std::u16string& title) = 0;
  virtual bool SetIcon(const std::string& picture_bytes) = 0;
  virtual void Move(Point top_left) = 0;
  // On the screen, at the size shown (ShownSize of the client size and the
  // scale).
  virtual Rect ClientRect() const = 0;
  virtual void ResizeClient(Size size) = 0;
  // Shows the client area at `scale` (0 < scale <= 1) of its size: drawn
  // smaller, the pointer's places mapped back to client coordinates.
  virtual void SetScale(double scale) = 0;
  // What the window has around its client area on every side (a shadow).
  virtual int FrameMargin() const { return 0; }
  virtual void Show(ShowCommand command) = 0;
  virtual bool IsVisible() const = 0;
  virtual bool IsMinimized() const = 0;
  virtual void Raise() = 0;
  virtual void SetInputEnabled(bool enabled) = 0;
  virtual void Redraw() = 0;
  virtual void StartTimer(int key, int period_ms) = 0;
  virtual void StopTimer(int key) = 0;
  // The window a box belongs to, kept above it.
  virtual void SetOwner(NativeWindow* owner) {}
};

// The size a client area of `client` is shown at, at `scale`.
Size ShownSize(Size client, double scale);

// Real windows on the display with GTK 3. Nullptr (and the reason) when GTK
// cannot start (no display) or a runtime already lives; GTK starts once per
// process and stays on the thread that first made this runtime.
std::unique_ptr<Runtime> CreateGtkRuntime(std::string* error = nullptr);

// Windows with no display, for tests. Time stands still until Advance moves
// the virtual clock; the loop handles posted messages, then the actions
// given to WhenIdle, and waits for posts from other threads when it has
// neither.
class HeadlessRuntime : public Runtime {
 public:
  // `screen`: the facts published for the report getters; nullopt for none.
  explicit HeadlessRuntime(std::optional<ScreenFacts> screen = ScreenFacts{1920, 1080, 96, 344, 194});
  ~HeadlessRuntime() override;

  // A press and release at the centre of the named control, through the
  // same input path as a real pointer. False when the window has no such
  // control, or it is hidden, covered or takes no input; nothing is
  // delivered then.
  bool Click(Window& window, std::string_view control_name);
  // Moves the virtual clock forward, firing every timer that falls due in
  // the order of its due time.
  void Advance(std::chrono::milliseconds by);
  std::chrono::milliseconds Now() const;
  // An action run by the innermost loop when it has nothing to handle (a
  // user's next step while a modal loop runs).
  void WhenIdle(std::function<void()> action);
  // Handles every message posted so far, outside any loop; how many.
  int RunPending();

  // The folder chooser's next answers, in order; nullopt is a cancel (also
  // when no answer is left).
  void QueueFolderChoice(std::optional<std::u16string> folder);
  // The folder each chooser so far was asked to open at, in order.
  const std::vector<std::u16string>& FolderChooserStarts() const;
  std::optional<std::u16string> ChooseFolder(Window* owner, std::u16string_view title,
                                             std::u16string_view start_folder) override;
  void SetClipboardText(std::u16string_view text) override;
  std::optional<std::u16string> ClipboardText() override;

  // What the window looks like to the user.
  struct WindowState {
    bool visible = false;
    bool minimized = false;
    bool enabled = true;
    bool on_top = false;  // brought to the front last of all windows
    Rect client;          // on the screen
    std::string icon;     // the picture bytes last set
    int redraws = 0;      // redraws asked since the window was made
  };
  WindowState State(const Window& window) const;
  // Draws the window as it would be on the screen now.
  Image Snapshot(Window& window);

 protected:
  void Iterate() override;
  void Wake() override;
  void ScheduleDispatch() override;
  std::unique_ptr<NativeWindow> CreateNative(Window& window, const WindowAttributes& attributes, Size client) override;
  Rect WorkArea() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui
