// The window of a process that runs as root, on a display and with an
// environment that the login user controls: every way they offer for GTK
// and the libraries under it to load a module or start a program is laid
// out, and nothing may be loaded or started.
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ui/ui_window.h"
#include "platform/ui/zip_for_tests.h"
#include "testing/scoped_root.h"
#include "testing/xvfb.h"

namespace platform::ui {
namespace gtk_elevated_window_test {

namespace fs = std::filesystem;

// A settings manager of the XSETTINGS kind on the display, as a desktop
// session runs one: it owns the screen's settings selection and publishes
// its settings in a property of its window. GTK reads them when it opens
// the display and again whenever the property changes.
class XSettingsManager {
 public:
  using Value = std::variant<std::string, int32_t>;

  XSettingsManager() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    property_ = XInternAtom(display_, "_XSETTINGS_SETTINGS", False);
  }
  ~XSettingsManager() {
    if (display_) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  void Publish(const std::vector<std::pair<std::string, Value>>& settings) {
    ++serial_;
    std::string data;
    auto card32 = [&](uint32_t v) { data.append(reinterpret_cast<const char*>(&v), 4); };
    auto padded = [&](const std::string& s) { data.append(s).append((4 - s.size() % 4) % 4, '\0'); };
    data.append(1, '\0').append(3, '\0');  // least significant byte first
    card32(serial_);
    card32(static_cast<uint32_t>(settings.size()));
    for (const auto& [name, value] : settings) {
      const auto* text = std::get_if<std::string>(&value);
      data.push_back(text ? 1 : 0);  // a string or an integer
      data.push_back('\0');
      const auto name_size = static_cast<uint16_t>(name.size());
      data.append(reinterpret_cast<const char*>(&name_size), 2);
      padded(name);
      card32(serial_);
      if (text) {
        card32(static_cast<uint32_t>(text->size()));
        padded(*text);
      } else {
        card32(static_cast<uint32_t>(std::get<int32_t>(value)));
      }
    }
    XChangeProperty(display_, window_, property_, property_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XSetSelectionOwner(display_, XInternAtom(display_, "_XSETTINGS_S0", False), window_, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
  ::Window window_ = 0;
  Atom property_ = 0;
  uint32_t serial_ = 0;
};

constexpr char kSkin[] = R"(<Window size="200,100">
  <VerticalLayout bkcolor="#ffe0e0e0"><Label name="title_label" text="root"/></VerticalLayout>
</Window>)";

struct PlainWindow : Window {
  std::string WindowClassName() const override { return "nuvarel_elevated_test_window"; }
  std::string SkinFile() const override { return "window.xml"; }
};

int DoubleClickTime() {
  gint value = 0;
  g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &value, nullptr);
  return value;
}

TEST(GtkElevatedWindow, LoadsNoModuleAndStartsNoProgramThatTheDisplayOrTheEnvironmentNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  testing_support::ScopedRoot root;
  SetLogSink([](std::string_view) {});

  // The user's folder: one copy of the recorder for each way in, so that
  // the record names the way that loaded it.
  const fs::path user = root.path() / "user";
  const fs::path record = user / "record";
  fs::create_directories(user / "gio");
  fs::create_directories(user / "dri");
  ::setenv("NUVAREL_TEST_LOAD_RECORD", record.c_str(), 1);
  auto recorder = [&](const fs::path& name) {
    fs::copy_file(NUVAREL_LOAD_RECORDER, user / name);
    return (user / name).string();
  };
  ::setenv("GTK_MODULES", recorder("gtk_modules.so").c_str(), 1);
  ::setenv("GTK3_MODULES", recorder("gtk3_modules.so").c_str(), 1);
  recorder("gio/libgio_extra_modules.so");
  ::setenv("GIO_EXTRA_MODULES", (user / "gio").c_str(), 1);
  recorder("dri/swrast_dri.so");
  ::setenv("LIBGL_DRIVERS_PATH", (user / "dri").c_str(), 1);
  // A loader list whose icon loader is the recorder: the window's icon is an
  // icon file.
  testing_support::WriteHostFile(user / "loaders.cache",
                                 "\"" + recorder("pixbuf_icon_loader.so") +
                                     "\"\n\"ico\" 5 \"gdk-pixbuf\" \"Windows icon\" \"LGPL\"\n"
                                     "\"image/x-icon\" \"\"\n\"ico\" \"\"\n\"  \\001   \" \"zz znz\" 100\n\n");
  ::setenv("GDK_PIXBUF_MODULE_FILE", (user / "loaders.cache").c_str(), 1);
  // The accessibility bus that the display's root window names: a program
  // to start, which says so in the record.
  const fs::path bus_program = user / "accessibility_bus";
  testing_support::WriteHostFile(
      bus_program, "#!/bin/sh\necho \"" + bus_program.string() + " uid $(id -u)\" >> \"" + record.string() + "\"\n");
  fs::permissions(bus_program, fs::perms(0755));
  ASSERT_EQ(testing_support::RunXTool("xprop", {"-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS",
                                                "unixexec:path=" + bus_program.string()}),
            0);
  ::unsetenv("NO_AT_BRIDGE");
  // The desktop's settings name a module, and name another one later.
  XSettingsManager settings;
  ASSERT_TRUE(settings.ok());
  settings.Publish({{"Gtk/Modules", recorder("display_modules.so")}, {"Net/DoubleClickTime", 400}});

  std::string error;
  auto runtime = CreateGtkRuntime(&error);
  ASSERT_TRUE(runtime) << error;
  const std::string zip = testing_zip::MakeZip({{"window.xml", kSkin}});
  {
    PlainWindow window;
    ASSERT_TRUE(window.Create({nullptr, u"elevated", std::nullopt, SkinArchive::Open(testing_zip::Span(zip))}));
    EXPECT_TRUE(window.SetIconResource(101));
    EXPECT_FALSE(fs::exists(record)) << testing_support::ReadHostFile(record);

    settings.Publish({{"Gtk/Modules", recorder("display_modules_later.so")}, {"Net/DoubleClickTime", 401}});
    // The window's timer wakes the loop to look again.
    ASSERT_TRUE(window.SetTimer(window.FindControl("title_label"), 1, 20));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    runtime->RunUntil([&] { return DoubleClickTime() == 401 || std::chrono::steady_clock::now() > deadline; });
    ASSERT_EQ(DoubleClickTime(), 401) << "the display's new settings never arrived";
    EXPECT_FALSE(fs::exists(record)) << testing_support::ReadHostFile(record);
  }
  runtime.reset();
  SetLogSink(nullptr);
}

}  // namespace gtk_elevated_window_test
}  // namespace platform::ui
