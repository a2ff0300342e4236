#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <gdk/gdkx.h>

#include <numbers>

#include "platform/machine/text.h"
#include "platform/ui/gtk/gtk_internal.h"

namespace platform::ui::gtk {

namespace {

void SetSourceColor(cairo_t* cr, Color c, double alpha_scale) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        ((c >> 24) & 0xff) / 255.0 * alpha_scale);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  constexpr double kPi = std::numbers::pi;
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

}  // namespace

GtkNative::GtkNative(Window& host, const WindowAttributes& attributes, Size client)
    : host_(host), widget_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), attributes_(attributes), client_(client) {
  g_object_ref_sink(widget_);
  GdkScreen* screen = gtk_widget_get_screen(widget_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // Transparency (and so the shadow) needs a compositor; without one
  // (Xvfb, a bare X server) the window is drawn without the shadow.
  composited_ = attributes.transparent_background && rgba && gdk_screen_is_composited(screen);
  if (composited_) {
    gtk_widget_set_visual(widget_, rgba);
    shadow_ = attributes.show_shadow ? std::max(0, attributes.shadow_size) : 0;
  }
  gtk_window_set_decorated(window(), FALSE);
  gtk_window_set_resizable(window(), FALSE);  // the user does not resize; the program does
  gtk_widget_set_app_paintable(widget_, TRUE);
  gtk_widget_add_events(widget_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                     GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
  g_signal_connect(widget_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(OnRelease), this);
  g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(OnLeave), this);
  g_signal_connect(widget_, "key-press-event", G_CALLBACK(OnKey), this);
  g_signal_connect(widget_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(widget_, "configure-event", G_CALLBACK(OnConfigure), this);
  g_signal_connect(widget_, "window-state-event", G_CALLBACK(OnState), this);
  ApplySize();
}

GtkNative::~GtkNative() {
  for (auto& [key, timer] : timers_) g_source_remove(timer->source);
  g_signal_handlers_disconnect_by_data(widget_, this);
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
}

void GtkNative::ApplySize() {
  const Size shown = Shown();
  const int w = shown.width + 2 * shadow_;
  const int h = shown.height + 2 * shadow_;
  gtk_widget_set_size_request(widget_, w, h);
  gtk_window_resize(window(), w, h);
  ForgetBackground();  // of the old size
  if (composited_) return;
  // No transparency: the corners are cut off by the window's shape.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
  cairo_t* cr = cairo_create(mask);
  RoundedRect(cr, 0, 0, w, h, std::min(attributes_.round_corner.width, attributes_.round_corner.height) / 2.0 * scale_);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(widget_, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

void GtkNative::SetTitle(const std::u16string& title) {
  gtk_window_set_title(window(), text::Utf16ToUtf8(title).c_str());
}

bool GtkNative::SetIcon(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  GdkPixbuf* picture = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (picture) {
    // The big and the small icon; the desktop picks what it shows.
    GList* icons = nullptr;
    for (int size : {16, 32, 48}) {
      icons = g_list_append(icons, gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_BILINEAR));
    }
    gtk_window_set_icon_list(window(), icons);
    g_list_free_full(icons, g_object_unref);
  }
  g_object_unref(loader);
  return picture != nullptr;
}

void GtkNative::Move(Point p) {
  position_ = {p.x - shadow_, p.y - shadow_};
  gtk_window_move(window(), position_.x, position_.y);
}

Rect GtkNative::ClientRect() const {
  const int x = position_.x + shadow_;
  const int y = position_.y + shadow_;
  const Size shown = Shown();
  return {x, y, x + shown.width, y + shown.height};
}

void GtkNative::ResizeClient(Size size) {
  client_ = size;
  ApplySize();
}

void GtkNative::SetScale(double scale) {
  if (scale == scale_ || !(scale > 0.0 && scale <= 1.0)) return;
  scale_ = scale;
  ApplySize();
  Redraw();
}

void GtkNative::Show(ShowCommand command) {
  switch (command) {
    case ShowCommand::kHide:
      ForgetBackground();
      gtk_widget_hide(widget_);
      // Sent to the X server now, not at the loop's next turn: the caller
      // may go on to block (a quit waits for the install to stop), and the
      // window must not stay on the screen meanwhile.
      gdk_display_flush(gtk_widget_get_display(widget_));
      break;
    case ShowCommand::kShow:
      PaintBackground();
      gtk_widget_show(widget_);
      break;
    case ShowCommand::kShowNormal:
      minimized_ = false;
      gtk_window_deiconify(window());
      PaintBackground();
      gtk_widget_show(widget_);
      break;
    case ShowCommand::kMinimize:
      // Without a window manager nothing answers the request; the window
      // counts as minimised from the asking on.
      minimized_ = true;
      PaintBackground();
      gtk_widget_show(widget_);
      gtk_window_iconify(window());
      break;
  }
}

bool GtkNative::IsVisible() const { return gtk_widget_get_visible(widget_); }
bool GtkNative::IsMinimized() const { return minimized_; }

void GtkNative::Raise() {
  minimized_ = false;
  // Above every window for a moment, then back among them, then the focus.
  gtk_window_set_keep_above(window(), TRUE);
  gtk_window_set_keep_above(window(), FALSE);
  gtk_window_present_with_time(window(), GDK_CURRENT_TIME);
}

void GtkNative::SetInputEnabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }

void GtkNative::Redraw() { gtk_widget_queue_draw(widget_); }

void GtkNative::StartTimer(int key, int period_ms) {
  StopTimer(key);
  auto data = std::make_unique<TimerData>(TimerData{this, key, 0});
  data->source = g_timeout_add(static_cast<guint>(period_ms), OnTimer, data.get());
  timers_[key] = std::move(data);
}

void GtkNative::StopTimer(int key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return;
  g_source_remove(it->second->source);
  timers_.erase(it);
}

void GtkNative::SetOwner(NativeWindow* owner) {
  if (auto* o = dynamic_cast<GtkNative*>(owner)) gtk_window_set_transient_for(window(), o->window());
}

gboolean GtkNative::OnTimer(gpointer data) {
  auto* timer = static_cast<TimerData*>(data);
  // The notification may stop this timer or destroy the window: nothing of
  // either is touched afterwards.
  timer->native->host_.OnTimer(timer->key);
  return G_SOURCE_CONTINUE;
}

void GtkNative::PaintBackground() {
  if (gtk_widget_get_mapped(widget_)) return;
  gtk_widget_realize(widget_);
  GdkWindow* gdk_window = gtk_widget_get_window(widget_);
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return;
  // A pixmap of the window's depth on its display (GDK's default rendering
  // makes its frames in the same kind of surface), so the pixels are those
  // of the draw.
  cairo_surface_t* surface =
      gdk_window_create_similar_surface(gdk_window, composited_ ? CAIRO_CONTENT_COLOR_ALPHA : CAIRO_CONTENT_COLOR,
                                        Shown().width + 2 * shadow_, Shown().height + 2 * shadow_);
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const bool usable = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                      cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_XLIB &&
                      cairo_xlib_surface_get_display(surface) == display &&
                      cairo_xlib_surface_get_depth(surface) == gdk_visual_get_depth(gdk_window_get_visual(gdk_window));
  if (usable) {
    cairo_t* cr = cairo_create(surface);
    PaintFrame(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
    gdk_x11_display_error_trap_push(gdk_display);
    XSetWindowBackgroundPixmap(display, GDK_WINDOW_XID(gdk_window), cairo_xlib_surface_get_drawable(surface));
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    painted_background_ = true;
  }
  // The window holds the pixmap as long as it is its background.
  cairo_surface_destroy(surface);
}

void GtkNative::ForgetBackground() {
  if (!painted_background_) return;
  painted_background_ = false;
  GdkWindow* gdk_window = gtk_widget_get_window(widget_);
  if (!gdk_window) return;
  // None, as GDK makes its windows: the frames cover the whole window.
  GdkDisplay* gdk_display = gdk_window_get_display(gdk_window);
  gdk_x11_display_error_trap_push(gdk_display);
  XSetWindowBackgroundPixmap(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), None);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

void GtkNative::PaintFrame(cairo_t* cr) {
  if (composited_) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // The shadow: rings around the client area, fading outwards.
    const double radius = attributes_.round_corner.width / 2.0 * scale_;
    const Size shown = Shown();
    for (int i = shadow_; i > 0; --i) {
      const int s = shadow_ - i;
      SetSourceColor(cr, attributes_.shadow_color, 1.0 / (i + 1));
      RoundedRect(cr, s, s, shown.width + 2.0 * i, shown.height + 2.0 * i, radius + i);
      cairo_fill(cr);
    }
  }
  cairo_save(cr);
  cairo_translate(cr, shadow_, shadow_);
  // A window shown smaller than its size is drawn smaller as a whole.
  if (scale_ != 1.0) cairo_scale(cr, scale_, scale_);
  host_.Paint(cr);
  cairo_restore(cr);
}

gboolean GtkNative::OnDraw(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  n->PaintFrame(cr);
  // From the first frame on the frames show the window: the server need
  // not keep the picture of it.
  n->ForgetBackground();
  ++n->frames_;
  n->PublishShownControls();
  return TRUE;
}

gboolean GtkNative::OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  n->host_.OnPointerMove(n->ToClient(e->x, e->y));
  return TRUE;
}

gboolean GtkNative::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  // A double click also sends a second plain press; its extra event is dropped.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
  if (n->host_.OnPointerDown(n->ToClient(e->x, e->y)) == Window::Hit::kCaption) {
    gtk_window_begin_move_drag(n->window(), static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                               static_cast<gint>(e->y_root), e->time);
  }
  return TRUE;
}

gboolean GtkNative::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  if (e->button == 1) n->host_.OnPointerUp(n->ToClient(e->x, e->y));
  return TRUE;
}

gboolean GtkNative::OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self) {
  static_cast<GtkNative*>(self)->host_.OnPointerLeave();
  return TRUE;
}

gboolean GtkNative::OnKey(GtkWidget*, GdkEventKey* e, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  if (e->keyval == GDK_KEY_BackSpace) {
    n->host_.OnBackspace();
    return TRUE;
  }
  const gunichar c = gdk_keyval_to_unicode(e->keyval);
  if (c >= 0x20 && !(e->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) {
    std::u16string text;
    if (c > 0xffff) {
      text.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
      text.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
    } else {
      text.push_back(static_cast<char16_t>(c));
    }
    n->host_.OnText(text);
  }
  return FALSE;  // Alt+F4 and the like stay with the window manager
}

gboolean GtkNative::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window manager's close is a close request with code 0; the window
  // decides, and is destroyed by the toolkit, never by GTK.
  static_cast<GtkNative*>(self)->host_.OnCloseRequest();
  return TRUE;
}

gboolean GtkNative::OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  n->position_ = {e->x, e->y};  // a drag or the window manager moved it
  return FALSE;
}

gboolean GtkNative::OnState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* n = static_cast<GtkNative*>(self);
  if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
    n->minimized_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  }
  return FALSE;
}

}  // namespace platform::ui::gtk
