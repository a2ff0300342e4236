// The GTK runtime's parts, shared by the files of this folder only.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/ui/gtk/gtk_testing.h"
#include "platform/ui/ui_window.h"

namespace platform::ui::gtk {

class GtkRuntime;

// One toolkit window as a GTK top-level: undecorated, of the skin's client
// size; with a compositor transparent, so the round corners and the shadow
// around the client area show; without one, shaped to the round corners.
class GtkNative : public Runtime::NativeWindow {
 public:
  GtkNative(Window& host, const WindowAttributes& attributes, Size client);
  ~GtkNative() override;

  void SetTitle(const std::u16string& title) override;
  bool SetIcon(const std::string& picture_bytes) override;
  void Move(Point top_left) override;
  Rect ClientRect() const override;
  void ResizeClient(Size size) override;
  void SetScale(double scale) override;
  int FrameMargin() const override { return shadow_; }
  void Show(ShowCommand command) override;
  bool IsVisible() const override;
  bool IsMinimized() const override;
  void Raise() override;
  void SetInputEnabled(bool enabled) override;
  void Redraw() override;
  void StartTimer(int key, int period_ms) override;
  void StopTimer(int key) override;
  void SetOwner(NativeWindow* owner) override;

  GtkWindow* window() const { return GTK_WINDOW(widget_); }
  int frames() const { return frames_; }
  // Writes gtk_testing::kShownControlsProperty when what it says changed.
  void PublishShownControls();

 private:
  struct TimerData {
    GtkNative* native;
    int key;
    guint source;
  };
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer self);
  static gboolean OnKey(GtkWidget*, GdkEventKey* e, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static gboolean OnTimer(gpointer data);
  void ApplySize();
  // The window's frame: the shadow (with a compositor), then the page.
  void PaintFrame(cairo_t* cr);
  // Before the window maps: its frame painted into a pixmap that
  // becomes the X window's background, so that the X server fills the
  // window with the page as it maps it, where it would stay empty until
  // the draw after the map. The next draw sets it back
  // (ForgetBackground), as do a hide and a new size.
  void PaintBackground();
  void ForgetBackground();
  // The pointer's place in the GTK window to client coordinates.
  Point ToClient(double x, double y) const {
    return {static_cast<int>((x - shadow_) / scale_), static_cast<int>((y - shadow_) / scale_)};
  }
  // The client area's size on the screen.
  Size Shown() const { return ShownSize(client_, scale_); }

  Window& host_;
  GtkWidget* widget_;
  WindowAttributes attributes_;
  Size client_;
  double scale_ = 1.0;  // of the client area on the screen (Window::FitToWorkArea)
  int shadow_ = 0;      // only with a compositor
  bool composited_ = false;
  Point position_;  // of the GTK window (the client less the shadow)
  bool minimized_ = false;
  int frames_ = 0;
  bool painted_background_ = false;  // the X window's background is a frame
  std::string published_;            // the property's last value
  std::map<int, std::unique_ptr<TimerData>> timers_;
};

}  // namespace platform::ui::gtk
