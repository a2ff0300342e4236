// The window of a process that runs as root, on a display and with an
// environment that the login user controls: every way they offer for GTK
// and the libraries under it to load a module or start a program is laid
// out, and nothing may be loaded or started. The window of a run that
// became its root's user loads no module the user's settings name either.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/ui/ui_window.h"
#include "platform/ui/zip_for_tests.h"
#include "testing/private_mounts.h"
#include "testing/ran_as.h"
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

constexpr uid_t kUser = 65534;  // nobody

// The account database with `uid`'s home at `home`: what the run reads as
// the user's home, in a test that may not change the machine's.
std::string PasswdWithHome(uid_t uid, const fs::path& home) {
  std::ifstream in("/etc/passwd");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    if (fields.size() >= 7 && fields[2] == std::to_string(uid)) fields[5] = home.string();
    std::string joined;
    for (size_t i = 0; i < fields.size(); ++i) joined += (i ? ":" : "") + fields[i];
    out += joined + "\n";
  }
  return out;
}

struct UsersModuleCase {
  const char* name;
  bool in_settings_file;  // else the display's settings name it
};

// An elevated run in the user's root, started from root's terminal as a
// member of its session, with a file only root may read on its descriptor
// 3 and a secret in its environment, becomes the user and shows a window:
// the module that the user's own settings file names (gtk-modules in
// ~/.config/gtk-3.0/settings.ini), or the display's settings, and the one
// root's environment names, are never loaded, so no code of the user's runs
// in a process that still holds root's streams.
TEST(GtkElevatedWindow, ARunThatBecameTheUserLoadsNoModuleItsUserOrTheDisplayNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedXvfb xvfb;
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  XSettingsManager settings;
  ASSERT_TRUE(settings.ok());
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminal_name = ::ptsname(terminal);
  // The display's settings override the settings file's: one way each.
  const UsersModuleCase kCases[] = {{"the user's settings file", true}, {"the display's settings", false}};
  int32_t double_click = 400;
  for (const UsersModuleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string made = "/tmp/nuvarel-gtk-user-XXXXXX";
    ASSERT_NE(::mkdtemp(made.data()), nullptr);
    const fs::path base = made;
    fs::permissions(base, fs::perms(0755));
    const fs::path root = base / "root", home = base / "home", modules = base / "modules", records = base / "records";
    for (const auto& [folder, mode] : {std::pair{root, 0700}, {home, 0755}, {modules, 0755}, {records, 01777}}) {
      fs::create_directories(folder);
      fs::permissions(folder, fs::perms(mode));
    }
    const fs::path record = records / "record";
    auto recorder = [&](const std::string& name) {
      fs::copy_file(NUVAREL_LOAD_RECORDER, modules / name);
      fs::permissions(modules / name, fs::perms(0755));
      return (modules / name).string();
    };
    fs::create_directories(home / ".config" / "gtk-3.0");
    testing_support::WriteHostFile(
        home / ".config" / "gtk-3.0" / "settings.ini",
        c.in_settings_file ? "[Settings]\ngtk-modules=" + recorder("users_settings.so") + "\n" : "[Settings]\n");
    for (const auto& item : fs::recursive_directory_iterator(home)) {
      ASSERT_EQ(::lchown(item.path().c_str(), kUser, kUser), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chown(root.c_str(), kUser, kUser), 0);
    testing_support::WriteHostFile(base / "passwd", PasswdWithHome(kUser, home));
    const fs::path secret = base / "root-only";
    testing_support::WriteHostFile(secret, "root's\n");
    fs::permissions(secret, fs::perms(0600));
    ++double_click;
    if (c.in_settings_file) {
      settings.Publish({{"Net/DoubleClickTime", double_click}});
    } else {
      settings.Publish({{"Gtk/Modules", recorder("display_modules.so")}, {"Net/DoubleClickTime", double_click}});
    }

    const auto sudo = [&] {
      if (!testing_support::PrivateMounts() ||
          ::mount((base / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(3);
      }
      ::setenv("NUVAREL_ROOT", root.c_str(), 1);
      ::setenv("NUVAREL_TEST_LOAD_RECORD", record.c_str(), 1);
      ::setenv("SUDO_UID", std::to_string(kUser).c_str(), 1);
      ::setenv("SECRET_OF_ROOT", "root's", 1);
      ::setenv("GTK_MODULES", recorder("roots_environment.so").c_str(), 1);
      if (::setsid() < 0) ::_exit(3);
      const int tty = ::open(terminal_name.c_str(), O_RDWR);
      if (tty < 0 || ::dup2(tty, 0) < 0 || ::dup2(tty, 1) < 0 || ::dup2(tty, 2) < 0) ::_exit(3);
      if (::open(secret.c_str(), O_RDONLY) < 0) ::_exit(3);
      if (const pid_t member = ::fork(); member != 0) {
        int status = 0;
        ::_exit(member > 0 && ::waitpid(member, &status, 0) == member ? 0 : 3);
      }
    };
    const auto show_window = [double_click]() -> std::string {
      // No accessibility bus and no desktop settings service on a test
      // display.
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::setenv("GSETTINGS_BACKEND", "memory", 1);
      SetLogSink([](std::string_view) {});
      std::string error;
      auto runtime = CreateGtkRuntime(&error);
      if (!runtime) return "no runtime: " + error;
      const std::string zip = testing_zip::MakeZip({{"window.xml", kSkin}});
      PlainWindow window;
      if (!window.Create({nullptr, u"elevated", std::nullopt, SkinArchive::Open(testing_zip::Span(zip))})) {
        return "no window";
      }
      // The display's settings have come: its modules were named by then.
      if (!window.SetTimer(window.FindControl("title_label"), 1, 20)) return "no timer";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      runtime->RunUntil(
          [&] { return DoubleClickTime() == double_click || std::chrono::steady_clock::now() > deadline; });
      return DoubleClickTime() == double_click ? "" : "the display's settings never arrived";
    };
    const testing_support::ElevatedStart started = testing_support::StartElevated(sudo, show_window);
    EXPECT_EQ(started.refused, "");
    EXPECT_TRUE(testing_support::RanWhollyAs(started.self, kUser, kUser));
    EXPECT_EQ(started.then, "");
    EXPECT_FALSE(fs::exists(record)) << testing_support::ReadHostFile(record);
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  ::close(terminal);
}

}  // namespace gtk_elevated_window_test
}  // namespace platform::ui
