// The GTK 3 runtime: GTK started once, on the thread that makes the runtime;
// loops are iterations of GLib's default main context, posted messages and
// timers are GLib sources on it, so they run in every loop of the thread,
// GTK's own (the folder chooser's) included.
#include <glib-unix.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/elevated/become_roots_user.h"
#include "platform/elevated/elevated_env.h"
#include "platform/files/fs.h"
#include "platform/machine/text.h"
#include "platform/process/process_stop.h"
#include "platform/ui/gtk/gtk_internal.h"
#include "platform/ui/gtk/gtk_testing.h"
#include "platform/ui/window/queue.h"

namespace platform::ui {
namespace gtk {

namespace {

// The host folder the chooser opens at: start_folder's, or the nearest of
// its parents that exists; the home folder when there is none.
std::filesystem::path ExistingFolder(std::u16string_view start_folder) {
  std::error_code ec;
  if (auto host = start_folder.empty() ? std::nullopt : fs::ToHostPath(start_folder)) {
    for (std::filesystem::path at = host->lexically_normal(); !at.empty(); at = at.parent_path()) {
      if (std::filesystem::is_directory(at, ec)) return at;
      if (at == at.parent_path()) break;
    }
  }
  return g_get_home_dir();
}

// A window of an elevated run loads no GTK module, whether the run keeps
// root or has become its root's user: the latter still holds root's
// streams and its environment's first form, which code of the user's
// would read in it. The environment's modules (GTK_MODULES, GTK3_MODULES)
// are gone before GTK starts (elevated_env::KeepUsersCodeOut, or the
// user's environment rebuilt without them), and the gtk-modules setting,
// which the display's XSETTINGS (Gtk/Modules) and the settings.ini of the
// login user's folders may set, is never read. GTK loads the setting's modules
// at two places: when the display opens, from the display's value itself
// (StopModulesOfTheDisplay), and whenever GtkSettings' own gtk-modules
// property is read (when the settings are made, when the display or a file
// changes the value), which ReadSettingsProperty answers with no modules.
using GetPropertyFunction = void (*)(GObject*, guint, GValue*, GParamSpec*);
GetPropertyFunction settings_get_property = nullptr;

void ReadSettingsProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
  if (std::strcmp(spec->name, "gtk-modules") == 0) {
    g_value_set_string(value, nullptr);
    return;
  }
  settings_get_property(object, id, value, spec);
}

// Connected before GTK's own handler, it ends the signal's emission before
// GTK loads the modules the display names. GTK's handler does nothing else
// for a display while no module is loaded.
void StopModulesOfTheDisplay(GdkDisplayManager* manager, GdkDisplay*, gpointer) {
  g_signal_stop_emission_by_name(manager, "display-opened");
}

// Starts GTK; for an elevated process (one that runs as root, or that
// became its root's user), without any module its environment, its
// settings or its display names.
bool StartGtk() {
  if (::geteuid() != 0 && !become_roots_user::BecameRootsUser()) return gtk_init_check(nullptr, nullptr);
  elevated_env::KeepUsersCodeOut();
  auto* settings = static_cast<GObjectClass*>(g_type_class_ref(GTK_TYPE_SETTINGS));  // kept: GTK is never unloaded
  settings_get_property = settings->get_property;
  settings->get_property = ReadSettingsProperty;
  GdkDisplayManager* manager = gdk_display_manager_get();
  const gulong stop = g_signal_connect(manager, "display-opened", G_CALLBACK(StopModulesOfTheDisplay), nullptr);
  const bool started = gtk_init_check(nullptr, nullptr);
  g_signal_handler_disconnect(manager, stop);
  return started;
}

}  // namespace

class GtkRuntime : public Runtime {
 public:
  GtkRuntime() {
    GdkScreen* screen = gdk_screen_get_default();
    screen_signals_[0] = g_signal_connect(screen, "monitors-changed", G_CALLBACK(OnScreenChanged), nullptr);
    screen_signals_[1] = g_signal_connect(screen, "size-changed", G_CALLBACK(OnScreenChanged), nullptr);
    OnScreenChanged(screen, nullptr);
  }
  ~GtkRuntime() override {
    Detach();
    GdkScreen* screen = gdk_screen_get_default();
    for (gulong id : screen_signals_) g_signal_handler_disconnect(screen, id);
  }

  std::optional<std::u16string> ChooseFolder(Window* owner, std::u16string_view title,
                                             std::u16string_view start_folder) override {
    // Once the process stops nobody is there to choose: cancelled.
    if (ProcessStopRequested()) return std::nullopt;
    auto* native = owner ? dynamic_cast<GtkNative*>(NativeOf(*owner)) : nullptr;
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        text::Utf16ToUtf8(title).c_str(), native ? native->window() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
    // Only folders of the file system, never a network location.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    // Never GTK's default start, the list of recent files, where no folder
    // can be picked and "Select" stays disabled.
    const std::filesystem::path start = ExistingFolder(start_folder);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    // The stop cancels the chooser, as its Cancel button does; a stop that
    // came since the check above leaves the descriptor readable, so it
    // cancels the chooser as soon as its loop runs.
    GSource* stop = ProcessStopFd() >= 0 ? g_unix_fd_source_new(ProcessStopFd(), G_IO_IN) : nullptr;
    if (stop) {
      g_source_set_callback(stop, G_SOURCE_FUNC(OnProcessStop), dialog, nullptr);
      g_source_attach(stop, nullptr);
    }
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (stop) {
      g_source_destroy(stop);
      g_source_unref(stop);
    }
    std::optional<std::u16string> folder;
    if (response == GTK_RESPONSE_ACCEPT && !ProcessStopRequested()) {
      if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        folder = fs::ToWindowsPath(std::filesystem::path(name));
        g_free(name);
      }
    }
    gtk_widget_destroy(dialog);
    return folder;
  }

  void SetClipboardText(std::u16string_view value) override {
    const std::string utf8 = text::Utf16ToUtf8(value);
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, utf8.c_str(), static_cast<gint>(utf8.size()));
    // Handed to the desktop's clipboard keeper, if any, so it outlives us.
    gtk_clipboard_store(clipboard);
  }

  std::optional<std::u16string> ClipboardText() override {
    gchar* value = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!value) return std::nullopt;
    std::u16string out = text::Utf8ToUtf16(value);
    g_free(value);
    return out;
  }

 protected:
  void Iterate() override { g_main_context_iteration(nullptr, TRUE); }
  void Wake() override { g_main_context_wakeup(nullptr); }
  // One idle source per message: a handler that runs a nested loop (a box)
  // is inside one source's dispatch, and the next message needs a source of
  // its own to be handled there.
  void ScheduleDispatch() override { g_idle_add_full(G_PRIORITY_DEFAULT, OnDispatch, this, nullptr); }

  std::unique_ptr<NativeWindow> CreateNative(Window& window, const WindowAttributes& attributes, Size client) override {
    return std::make_unique<GtkNative>(window, attributes, client);
  }

  Rect WorkArea() const override {
    GdkMonitor* monitor = PrimaryMonitor();
    if (!monitor) return {0, 0, 1024, 768};
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    return {r.x, r.y, r.x + r.width, r.y + r.height};
  }

 private:
  static GdkMonitor* PrimaryMonitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return nullptr;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    return monitor ? monitor : gdk_display_get_monitor(display, 0);
  }

  static void OnScreenChanged(GdkScreen* screen, gpointer) {
    GdkMonitor* monitor = PrimaryMonitor();
    if (!monitor) {
      PublishScreen(std::nullopt);
      return;
    }
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    ScreenFacts facts;
    facts.width = r.width * scale;
    facts.height = r.height * scale;
    // The desktop's font resolution is the logical-inch setting; unset, 96.
    const double resolution = gdk_screen_get_resolution(screen);
    facts.dpi = resolution > 0 ? resolution : 96.0 * scale;
    facts.width_mm = gdk_monitor_get_width_mm(monitor);
    facts.height_mm = gdk_monitor_get_height_mm(monitor);
    PublishScreen(facts);
  }

  static gboolean OnProcessStop(gint, GIOCondition, gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    return G_SOURCE_REMOVE;
  }

  static gboolean OnDispatch(gpointer self) {
    // A source left from a runtime that is gone finds another one current.
    auto* runtime = static_cast<GtkRuntime*>(self);
    if (Runtime::Current() == runtime) runtime->DispatchOne();
    return G_SOURCE_REMOVE;
  }

  gulong screen_signals_[2] = {0, 0};
  friend int gtk_testing::FramesDrawn(const Window& window);
};

}  // namespace gtk

std::unique_ptr<Runtime> CreateGtkRuntime(std::string* error) {
  static std::once_flag once;
  static bool started = false;
  static std::thread::id gtk_thread;
  std::call_once(once, [] {
    started = gtk::StartGtk();
    gtk_thread = std::this_thread::get_id();
  });
  auto fail = [error](const char* why) -> std::unique_ptr<Runtime> {
    if (error) *error = why;
    return nullptr;
  };
  if (!started) return fail("GTK cannot start: no display");
  if (std::this_thread::get_id() != gtk_thread) return fail("GTK runs on the thread that started it only");
  if (Runtime::Current()) return fail("a window runtime lives already");
  return std::make_unique<gtk::GtkRuntime>();
}

namespace gtk_testing {

bool SaveScreenPng(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return false;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!shot) return false;
  const bool ok = gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(shot);
  return ok;
}

bool IsComposited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

int FramesDrawn(const Window& window) {
  auto* native = dynamic_cast<const gtk::GtkNative*>(gtk::GtkRuntime::NativeOf(window));
  return native ? native->frames() : 0;
}

}  // namespace gtk_testing
}  // namespace platform::ui
