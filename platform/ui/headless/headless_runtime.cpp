// The headless runtime: windows as records, a virtual clock for timers, a
// loop that handles posts, then scripted idle actions, then waits for posts
// from other threads; synthetic clicks through the windows' input path.
#include <cairo.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include "platform/process/process_stop.h"
#include "platform/ui/paint/painter.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/window/queue.h"

namespace platform::ui {

namespace {

// The work area reported when the runtime was made without screen facts.
constexpr Rect kNoScreen{0, 0, 1024, 768};

}  // namespace

// State shared by the runtime and its native windows. The natives point back here, and whichever
// side goes first unhooks itself from the other.
struct HeadlessRuntime::Impl {
  struct Native;
  struct TimerState {
    // A point on the virtual clock, not a delay: a timer started at 100 with a period of 50 is due
    // at 150.
    std::chrono::milliseconds due;
    std::chrono::milliseconds period;
    uint64_t order;  // start order breaks ties of equal due times
  };

  std::optional<ScreenFacts> screen;
  std::chrono::milliseconds now{0};
  uint64_t timer_order = 0;
  std::deque<std::function<void()>> idle;
  // Scripted answers for ChooseFolder, used up from the front; an entry may itself be empty, which
  // reads as no choice.
  std::deque<std::optional<std::u16string>> folders;
  std::vector<std::u16string> folder_starts;
  std::optional<std::u16string> clipboard;
  // Not owned: CreateNative hands the ownership to its caller, and a native adds and removes
  // itself.
  std::vector<Native*> natives;
  const Native* on_top = nullptr;

  Native* Of(const Window& window) const;
};

struct HeadlessRuntime::Impl::Native : Runtime::NativeWindow {
  // Starts at the screen's origin, at scale 1, and enters itself in the runtime's list, where
  // Advance finds its timers.
  Native(Impl* impl, Window* window, Size client) : impl(impl), window(window), client(client) {
    state.client = {0, 0, client.width, client.height};
    impl->natives.push_back(this);
  }
  ~Native() override {
    if (!impl) return;  // the runtime went first
    std::erase(impl->natives, this);
    // Cleared so that a later native at the same address is not taken for the raised one.
    if (impl->on_top == this) impl->on_top = nullptr;
  }

  void SetTitle(const std::u16string&) override {}
  bool SetIcon(const std::string& bytes) override {
    state.icon = bytes;
    return true;
  }
  // Keeps the size: {0, 0, 200, 100} moved to (10, 20) becomes {10, 20, 210, 120}.
  void Move(Point p) override { state.client = {p.x, p.y, p.x + state.client.width(), p.y + state.client.height()}; }
  Rect ClientRect() const override { return state.client; }
  // The size is kept unscaled, so that a later change of scale starts from it and not from an
  // already scaled rectangle.
  void ResizeClient(Size size) override {
    client = size;
    Reshow();
  }
  void SetScale(double s) override {
    scale = s;
    Reshow();
  }
  // The client area's size on the screen, at the scale.
  void Reshow() {
    const Size shown = ShownSize(client, scale);
    state.client.right = state.client.left + shown.width;
    state.client.bottom = state.client.top + shown.height;
  }
  // A minimised window still counts as visible; hiding one also clears its minimised state.
  void Show(ShowCommand command) override {
    state.visible = command != ShowCommand::kHide;
    state.minimized = command == ShowCommand::kMinimize;
  }
  bool IsVisible() const override { return state.visible; }
  bool IsMinimized() const override { return state.minimized; }
  // Shows and restores the window as well, so a hidden or minimised one comes back.
  void Raise() override {
    state.visible = true;
    state.minimized = false;
    if (impl) impl->on_top = this;
  }
  void SetInputEnabled(bool enabled) override { state.enabled = enabled; }
  // Counts the request without painting; Snapshot paints when pixels are wanted.
  void Redraw() override { ++state.redraws; }
  // Starting a key that already runs replaces its timer: the due time counts from now again, and
  // the timer goes behind others due at the same moment.
  void StartTimer(int key, int period_ms) override {
    if (!impl) return;
    const std::chrono::milliseconds period(period_ms);
    timers[key] = {impl->now + period, period, impl->timer_order++};
  }
  void StopTimer(int key) override { timers.erase(key); }

  Impl* impl;
  Window* window;
  Size client;
  double scale = 1.0;
  WindowState state;
  std::map<int, TimerState> timers;
};

// Finds the native by the window's address; null when this runtime has none for it.
HeadlessRuntime::Impl::Native* HeadlessRuntime::Impl::Of(const Window& window) const {
  for (Native* n : natives) {
    if (n->window == &window) return n;
  }
  return nullptr;
}

HeadlessRuntime::HeadlessRuntime(std::optional<ScreenFacts> screen) : impl_(std::make_unique<Impl>()) {
  impl_->screen = screen;
  PublishScreen(screen);
}

// Natives can outlive the runtime. With a null back pointer their destructor leaves the list alone
// and StartTimer does nothing.
HeadlessRuntime::~HeadlessRuntime() {
  Detach();
  for (Impl::Native* n : impl_->natives) n->impl = nullptr;
}

// Does one thing a call: a post, else an idle action, else a wait. A post made by an idle action
// is therefore handled before the next idle action.
void HeadlessRuntime::Iterate() {
  if (DispatchOne()) return;
  if (!impl_->idle.empty()) {
    // Taken off the queue before it runs, since the action may itself call WhenIdle.
    auto action = std::move(impl_->idle.front());
    impl_->idle.pop_front();
    action();
    return;
  }
  std::unique_lock lock(queue().mutex);
  // The flag is checked before sleeping, so a wake that came earlier is not lost. After waking,
  // the method returns, and the post is handled by the next call.
  queue().wake.wait(lock, [this] { return queue().woken; });
  queue().woken = false;
}

void HeadlessRuntime::Wake() {}
void HeadlessRuntime::ScheduleDispatch() {}  // the loop looks at the queue itself

std::unique_ptr<Runtime::NativeWindow> HeadlessRuntime::CreateNative(Window& window, const WindowAttributes&,
                                                                     Size client) {
  return std::make_unique<Impl::Native>(impl_.get(), &window, client);
}

Rect HeadlessRuntime::WorkArea() const {
  return impl_->screen ? Rect{0, 0, impl_->screen->width, impl_->screen->height} : kNoScreen;
}

// Clicks the control's centre and returns false where a user's click could not land on it: hidden,
// disabled, without area, or covered by another control at that point.
bool HeadlessRuntime::Click(Window& window, std::string_view control_name) {
  Control* control = window.FindControl(control_name);
  if (!control || !control->IsShown() || !window.IsEnabled()) return false;
  // Brings the rectangles up to date before the centre is worked out; {10, 20, 30, 60} gives (20,
  // 40).
  window.UpdateLayout();
  const Rect& r = control->rect();
  const Point centre{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  if (r.width() <= 0 || r.height() <= 0 || window.ControlAt(centre) != control || !control->enabled()) return false;
  window.OnPointerMove(centre);
  window.OnPointerDown(centre);
  window.OnPointerUp(centre);
  return true;
}

// Fires timers in due order up to and including the new time. From 0, with a timer of period 100,
// Advance(250) fires it at 100 and 200, leaves it due at 300 and ends with the clock at 250. Posts
// are not dispatched here.
void HeadlessRuntime::Advance(std::chrono::milliseconds by) {
  const auto until = impl_->now + by;
  for (;;) {
    // The timer due first (started first on a tie); firing may start, stop
    // or destroy timers, so look again each time.
    Impl::Native* next_native = nullptr;
    int next_key = 0;
    const Impl::TimerState* next = nullptr;
    for (Impl::Native* n : impl_->natives) {
      for (const auto& [key, t] : n->timers) {
        if (t.due <= until && (!next || t.due < next->due || (t.due == next->due && t.order < next->order))) {
          next = &t, next_native = n, next_key = key;
        }
      }
    }
    if (!next) break;
    // The clock stands at the firing time during the callback, so a timer started there counts
    // from that moment and can still fire within this call.
    impl_->now = next->due;
    Impl::TimerState& t = next_native->timers[next_key];
    // Moved on before the callback, which may stop the timer or destroy its window; the reference
    // is not used afterwards.
    t.due += t.period;
    next_native->window->OnTimer(next_key);
  }
  impl_->now = until;
}

std::chrono::milliseconds HeadlessRuntime::Now() const { return impl_->now; }

void HeadlessRuntime::WhenIdle(std::function<void()> action) { impl_->idle.push_back(std::move(action)); }

// Also handles posts made by the handlers it runs, until the queue is empty; idle actions are left
// waiting.
int HeadlessRuntime::RunPending() {
  int handled = 0;
  while (DispatchOne()) ++handled;
  return handled;
}

void HeadlessRuntime::QueueFolderChoice(std::optional<std::u16string> folder) {
  impl_->folders.push_back(std::move(folder));
}

const std::vector<std::u16string>& HeadlessRuntime::FolderChooserStarts() const { return impl_->folder_starts; }

std::optional<std::u16string> HeadlessRuntime::ChooseFolder(Window*, std::u16string_view,
                                                            std::u16string_view start_folder) {
  // Tested first, so a requested stop neither records a start folder nor uses up a scripted
  // answer.
  if (ProcessStopRequested()) return std::nullopt;
  // Recorded even when no answer is queued and the result is empty.
  impl_->folder_starts.emplace_back(start_folder);
  if (impl_->folders.empty()) return std::nullopt;
  auto answer = std::move(impl_->folders.front());
  impl_->folders.pop_front();
  return answer;
}

void HeadlessRuntime::SetClipboardText(std::u16string_view text) { impl_->clipboard = std::u16string(text); }

std::optional<std::u16string> HeadlessRuntime::ClipboardText() { return impl_->clipboard; }

// Returns a copy, with on_top worked out at the time of the call; a window without a native gives
// the default state.
HeadlessRuntime::WindowState HeadlessRuntime::State(const Window& window) const {
  const Impl::Native* n = impl_->Of(window);
  if (!n) return {};
  WindowState state = n->state;
  state.on_top = impl_->on_top == n;
  return state;
}

// Paints afresh at the client area's shown size, scale included, and returns an image that no
// longer depends on the surface.
Image HeadlessRuntime::Snapshot(Window& window) {
  const Impl::Native* n = impl_->Of(window);
  if (!n) return {};
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, n->state.client.width(), n->state.client.height());
  cairo_t* cr = cairo_create(surface);
  window.Paint(cr);
  cairo_destroy(cr);
  Image image = paint::SurfaceToImage(surface);
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace platform::ui
