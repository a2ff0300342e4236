// A toolkit window: the skin, the native window a runtime made for it, input,
// control timers, close requests and modal loops.
#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/files/resources.h"
#include "platform/machine/text.h"
#include "platform/ui/paint/image_cache.h"
#include "platform/ui/paint/painter.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/window/queue.h"

namespace platform::ui {

struct Window::Native {
  std::unique_ptr<Runtime::NativeWindow> window;
  paint::ImageCache images;
  explicit Native(std::shared_ptr<const SkinArchive> archive) : images(std::move(archive)) {}
};

namespace {

bool Contains(const Rect& r, Point p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

bool TakesInput(const Control& c) {
  return c.kind() == ControlKind::kButton || c.kind() == ControlKind::kOption || c.kind() == ControlKind::kEdit;
}

// The topmost input control at `at`: later siblings are drawn over earlier
// ones, and a child is seen only inside its parent (drawing clips it there).
Control* TopmostAt(Control* c, Point at) {
  if (!c->visible() || !Contains(c->rect(), at)) return nullptr;
  Control* found = TakesInput(*c) ? c : nullptr;
  for (const auto& child : c->children()) {
    if (Control* f = TopmostAt(child.get(), at)) found = f;
  }
  return found;
}

// An icon group resource as an .ico file: the group's 14-byte entries name
// icon resources, the file's 16-byte entries give the images' offsets.
std::optional<std::string> IconFileFromResource(int id) {
  const auto group = resources::Find(resources::CurrentModule(), id, resources::kTypeGroupIcon);
  if (!group || group->size() < 6) return std::nullopt;
  const uint8_t* g = group->data();
  const size_t count = g[4] | g[5] << 8;
  if (count == 0 || group->size() < 6 + 14 * count) return std::nullopt;
  std::string header(g, g + 6);
  std::string images;
  const size_t data_start = 6 + 16 * count;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = g + 6 + 14 * i;
    const auto image = resources::Find(resources::CurrentModule(), e[12] | e[13] << 8, resources::kTypeIcon);
    if (!image) return std::nullopt;
    std::string entry(e, e + 8);
    auto put32 = [&entry](size_t v) {
      for (int b = 0; b < 4; ++b) entry.push_back(static_cast<char>(v >> (8 * b)));
    };
    put32(image->size());
    put32(data_start + images.size());
    header += entry;
    images.append(reinterpret_cast<const char*>(image->data()), image->size());
  }
  return header + images;
}

bool Decodes(const std::string& bytes) {
  std::string why;
  cairo_surface_t* surface = paint::DecodePicture(bytes, &why);
  if (!surface) return false;
  cairo_surface_destroy(surface);
  return true;
}

}  // namespace

Runtime::NativeWindow* Runtime::NativeOf(const Window& window) {
  return window.native_ ? window.native_->window.get() : nullptr;
}

Window::Window() = default;

Window::~Window() { DestroyNative(); }

bool Window::Create(const CreateOptions& options, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  if (IsAlive()) return fail("the window exists already");
  runtime_ = Runtime::Current();
  if (!runtime_) return fail("no window runtime");
  if (!runtime_->OnWindowThread()) return fail("windows are made on the window thread only");
  archive_ = options.archive ? options.archive : ResourceZipHandle();
  if (!archive_) return fail("no skin archive");
  std::string why;
  skin_ = LoadSkin(*archive_, SkinFile(), &why);
  if (!skin_ || !skin_->root) return fail(why.empty() ? "the skin has no controls" : why);
  owner_ = options.owner && options.owner->IsAlive() ? options.owner->Handle() : WindowHandle();
  title_ = options.title;
  result_ = 0;
  skin_->Layout(skin_->window.size, FontTextMeasure());
  native_ = std::make_unique<Native>(archive_);
  // Decoded while the native window is made and set up: the first frame
  // finds the pictures ready.
  native_->images.Prefetch(paint::PicturesToPaint(*skin_, {}));
  native_->window = runtime_->CreateNative(*this, skin_->window, skin_->client);
  if (!native_->window) {
    native_.reset();
    return fail("the native window cannot be made");
  }
  handle_.box_ = std::make_shared<detail::Mailbox>();
  handle_.box_->queue = runtime_->queue_;
  handle_.box_->window = this;
  skin_->root->SetRedrawHandler([this] {
    if (native_) native_->window->Redraw();
  });
  native_->window->SetTitle(title_);
  if (Window* owner = Owner()) native_->window->SetOwner(owner->native_->window.get());
  FitToWorkArea();
  if (options.position) {
    Place(*options.position);
  } else {
    CenterWindow();
  }
  InitWindow();
  return true;
}

bool Window::IsAlive() const { return native_ != nullptr; }

Window* Window::Owner() const {
  if (!owner_.box_) return nullptr;
  // The mailbox forgets a window when it is destroyed, also by its
  // destructor, so a window found there still exists (on this thread).
  std::lock_guard lock(owner_.box_->queue->mutex);
  return owner_.box_->window;
}

void Window::DestroyNative() {
  if (!native_) return;
  for (const auto& [key, timer] : timers_) native_->window->StopTimer(key);
  timers_.clear();
  if (Window* owner = Owner(); disabled_owner_ && owner) owner->SetInputEnabled(true);
  disabled_owner_ = false;
  std::deque<std::pair<std::shared_ptr<detail::Mailbox>, Message>> dropped;
  {
    std::lock_guard lock(handle_.box_->queue->mutex);
    handle_.box_->window = nullptr;
    auto& queued = handle_.box_->queue->messages;
    for (auto it = queued.begin(); it != queued.end();) {
      if (it->first == handle_.box_) {
        dropped.push_back(std::move(*it));
        it = queued.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `dropped` frees the records of messages nobody will handle now.
  native_.reset();
  if (skin_ && skin_->root) skin_->root->SetRedrawHandler(nullptr);
  hot_ = pushed_ = focused_ = nullptr;
}

void Window::HandleMessage(Message& message) {
  if (message.id == kMessageClose) {
    const int* code = message.payload.Get<int>();
    HandleCloseRequest(code ? *code : 0);
    return;
  }
  HandleCustomMessage(message);
}

void Window::HandleCloseRequest(int code) {
  if (!IsAlive() || OnClose(code) || !IsAlive()) return;
  result_ = code;
  DestroyNative();
  OnFinalMessage();
}

int Window::ShowModal() {
  if (!IsAlive()) return -1;
  if (Window* owner = Owner(); owner && owner->input_enabled_) {
    owner->SetInputEnabled(false);
    disabled_owner_ = true;
  }
  ShowWindow(ShowCommand::kShowNormal);
  runtime_->RunUntil([this] { return !IsAlive(); });
  // A quit can end the loop with the window still there.
  if (Window* owner = Owner(); disabled_owner_ && owner) owner->SetInputEnabled(true);
  disabled_owner_ = false;
  return result_;
}

void Window::SetInputEnabled(bool enabled) {
  input_enabled_ = enabled;
  if (!enabled && (hot_ || pushed_)) {
    hot_ = pushed_ = nullptr;
    if (native_) native_->window->Redraw();
  }
  if (native_) native_->window->SetInputEnabled(enabled);
}

void Window::ShowWindow(ShowCommand command) {
  if (native_) native_->window->Show(command);
}

bool Window::IsVisible() const { return native_ && native_->window->IsVisible(); }
bool Window::IsMinimized() const { return native_ && native_->window->IsMinimized(); }

void Window::BringToFront() {
  if (native_) native_->window->Raise();
}

void Window::CenterWindow() {
  if (!native_) return;
  const Window* owner = Owner();
  const Rect area = owner ? owner->ClientRect() : runtime_->WorkArea();
  const Rect shown = ClientRect();
  // Kept on the screen, as a box centred on a window near its edge would not be.
  Place({area.left + (area.width() - shown.width()) / 2, area.top + (area.height() - shown.height()) / 2});
}

void Window::Move(Point top_left) {
  if (native_) native_->window->Move(top_left);
}

void Window::FitToWorkArea() {
  if (!native_) return;
  // A desktop scale (GDK_SCALE=2 on a 1280 x 1024 screen leaves 640 x 512)
  // or a small screen may leave less room than the skin's size; a window
  // shown at its size then has its caption's far end and the close button
  // off the screen, where no placement brings them back. Shown smaller, it
  // stays whole; it never grows beyond its size.
  const Rect work = runtime_->WorkArea();
  const int margin = native_->window->FrameMargin();
  const Size client = skin_->client;
  const int room_width = work.width() - 2 * margin;
  const int room_height = work.height() - 2 * margin;
  double scale = 1.0;
  if (client.width > 0 && client.height > 0 && room_width > 0 && room_height > 0) {
    scale = std::min(
        {1.0, static_cast<double>(room_width) / client.width, static_cast<double>(room_height) / client.height});
  }
  native_->window->SetScale(scale);
}

void Window::Place(Point top_left) {
  if (!native_) return;
  const Rect work = runtime_->WorkArea();
  const int margin = native_->window->FrameMargin();
  const Rect shown = native_->window->ClientRect();
  // The window with its frame inside the work area; were it larger (a work
  // area smaller than the frame alone), its top left, where the caption
  // begins, stays inside.
  const int x = std::max(work.left + margin, std::min(top_left.x, work.right - margin - shown.width()));
  const int y = std::max(work.top + margin, std::min(top_left.y, work.bottom - margin - shown.height()));
  native_->window->Move({x, y});
}

Size ShownSize(Size client, double scale) {
  if (!(scale > 0.0 && scale < 1.0)) return client;
  // Rounded down, so that what was fitted into the work area stays inside it.
  const auto shrink = [scale](int length) { return std::max(1, static_cast<int>(std::floor(length * scale + 1e-9))); };
  return {shrink(client.width), shrink(client.height)};
}

Rect Window::ClientRect() const { return native_ ? native_->window->ClientRect() : Rect{}; }

void Window::ResizeClient(Size size) {
  if (!native_ || size.width <= 0 || size.height <= 0) return;
  skin_->Layout(size, FontTextMeasure());
  native_->window->ResizeClient(size);
  FitToWorkArea();
  const Rect shown = ClientRect();
  Place({shown.left, shown.top});
  native_->window->Redraw();
}

void Window::SetTitle(std::u16string title) {
  title_ = std::move(title);
  if (native_) native_->window->SetTitle(title_);
}

bool Window::SetIconResource(int id) {
  auto bytes = IconFileFromResource(id);
  return native_ && bytes && Decodes(*bytes) && native_->window->SetIcon(*bytes);
}

bool Window::SetIconFile(std::u16string_view path) {
  auto bytes = paint::ReadPictureFile(text::Utf16ToUtf8(path));
  return native_ && bytes && Decodes(*bytes) && native_->window->SetIcon(*bytes);
}

Control* Window::FindControl(std::string_view name) const { return skin_ ? skin_->FindControl(name) : nullptr; }

bool Window::SetTimer(Control* control, int id, int period_ms) {
  if (!native_ || !control || period_ms <= 0) return false;
  for (const auto& [key, timer] : timers_) {
    if (timer.control == control && timer.id == id) {
      native_->window->StopTimer(key);
      native_->window->StartTimer(key, period_ms);
      return true;
    }
  }
  const int key = next_timer_key_++;
  timers_.emplace_back(key, Timer{control, id});
  native_->window->StartTimer(key, period_ms);
  return true;
}

void Window::KillTimer(Control* control, int id) {
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->second.control == control && it->second.id == id) {
      if (native_) native_->window->StopTimer(it->first);
      timers_.erase(it);
      return;
    }
  }
}

void Window::OnTimer(int key) {
  for (const auto& [k, timer] : timers_) {
    if (k == key) {
      const Timer fired = timer;  // Notify may kill it
      Notify({NotifyType::kTimer, fired.control, fired.id});
      return;
    }
  }
}

void Window::UpdateLayout() {
  if (skin_ && skin_->root && skin_->root->NeedsLayout()) skin_->Layout(skin_->client, FontTextMeasure());
}

Control* Window::ControlAt(Point at) {
  if (!skin_ || !skin_->root) return nullptr;
  UpdateLayout();
  return TopmostAt(skin_->root.get(), at);
}

void Window::OnPointerMove(Point at) {
  if (!native_ || !input_enabled_) return;
  Control* over = ControlAt(at);
  if (over && !over->enabled()) over = nullptr;
  // While pressed, only the pressed control can be hot.
  if (pushed_ && over != pushed_) over = nullptr;
  if (over != hot_) {
    hot_ = over;
    native_->window->Redraw();
  }
}

Window::Hit Window::OnPointerDown(Point at) {
  if (!native_ || !input_enabled_) return Hit::kNothing;
  Control* c = ControlAt(at);
  if (c) {
    if (!c->enabled()) return Hit::kControl;  // a disabled control still covers the caption
    pushed_ = hot_ = c;
    auto* edit = As<Edit>(c);
    focused_ = edit && !edit->read_only() ? c : nullptr;
    native_->window->Redraw();
    return Hit::kControl;
  }
  if (focused_) {
    focused_ = nullptr;
    native_->window->Redraw();
  }
  // The caption's right is kept from the window's right edge.
  const Rect& cap = skin_->window.caption;
  const Rect drag{cap.left, cap.top, skin_->client.width - cap.right, cap.bottom};
  return cap.bottom > 0 && Contains(drag, at) ? Hit::kCaption : Hit::kNothing;
}

void Window::OnPointerUp(Point at) {
  if (!native_ || !pushed_) return;
  Control* pressed = pushed_;
  pushed_ = nullptr;
  native_->window->Redraw();
  if (input_enabled_ && ControlAt(at) == pressed && pressed->enabled() && pressed->IsShown()) Click(pressed);
}

void Window::OnPointerLeave() {
  if (native_ && hot_ && !pushed_) {
    hot_ = nullptr;
    native_->window->Redraw();
  }
}

void Window::Click(Control* control) {
  // The handler sees an option as it was; the tick changes afterwards.
  Notify({NotifyType::kClick, control, 0});
  if (auto* option = As<Option>(control)) option->SetSelected(!option->selected());
}

void Window::OnText(std::u16string_view text) {
  auto* edit = As<Edit>(focused_);
  if (!native_ || !input_enabled_ || !edit || !edit->enabled() || edit->read_only()) return;
  std::u16string value = edit->text();
  for (char16_t c : text) {
    if (c >= 0x20) value.push_back(c);  // control characters are keys, not text
  }
  edit->SetText(std::move(value));
}

void Window::OnBackspace() {
  auto* edit = As<Edit>(focused_);
  if (!native_ || !input_enabled_ || !edit || !edit->enabled() || edit->read_only() || edit->text().empty()) return;
  std::u16string value = edit->text();
  value.pop_back();
  // A surrogate pair goes as one character.
  if (!value.empty() && value.back() >= 0xd800 && value.back() < 0xdc00) value.pop_back();
  edit->SetText(std::move(value));
}

void Window::Paint(void* cairo_context) {
  if (!native_ || !skin_) return;
  UpdateLayout();
  // A pressed control looks pressed only while the pointer is over it.
  const PaintState state{hot_, pushed_ == hot_ ? pushed_ : nullptr, focused_};
  paint::PaintSkin(static_cast<cairo_t*>(cairo_context), *skin_, state, native_->images);
}

}  // namespace platform::ui
