// Runs the built installer as a user starts it and measures, from outside
// the process, against a system GTK dialog (zenity) started the same way:
//   - map: the time from just before the spawn to the moment the program's
//     top-level window is mapped on the display;
//   - painted: the time from just before the spawn to the first moment that
//     window holds more than one pixel value, watched with the X damage
//     extension (each damage report, the window's pixels are read back).
//     The same rule for both programs: neither tells this program anything.
// Each round runs the installer's start page (--mode=0) and zenity as one
// pair, in alternating order, and reports the ratio of each pair; a second
// pair runs both as the X server's first GTK program (below). The round
// then measures the peak resident set of a whole windowed install
// (--mode=1: the install starts by itself) against a silent one (--mode=2
// --full-install=1, the same components), from the kernel's accounting of
// the ended process (wait4), and the windowed install's first painted frame.
// GTK 3 picks its X visuals once per X server: the first GTK program loads
// the GL stack (libGL, Mesa, libLLVM) to choose them and keeps its choice in
// the root window's GDK_VISUALS property, and later GTK programs read the
// property and load no GL. A desktop session keeps its X server (and the
// property) for its whole life, so a user's installer normally finds it;
// the second pair and one more windowed install each round run with the
// property removed first, as the first GTK program of the server. This
// program holds its X connection open, so the server keeps the property
// between runs.
// Each installer run gets a fresh root. The backend is the caller's
// (NUVAREL_DEPLOYMENT, see run.sh); DISPLAY names the X server.
//   first_frame_bench INSTALLER ZENITY [RUNS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::optional<double> map_ms;
  std::optional<double> painted_ms;
  long peak_rss_kib = 0;
  int exit_code = -1;
};

struct Watch {
  Display* display = nullptr;
  int damage_event = 0;  // the damage extension's first event code
  Atom pid_atom = None;
  Atom gdk_visuals = None;
};

pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The programs' own output would only mix into the table.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : 0;
}

long PidOf(Display* display, Window window, Atom pid_atom) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 32 && count == 1) {
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

// Whether the window's pixels hold more than one value: a window nobody
// has drawn yet shows one colour (its background, or the black root).
bool HoldsAPicture(Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (!image) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool more = false;
  for (int y = 0; y < image->height && !more; ++y) {
    for (int x = 0; x < image->width; ++x) {
      if (XGetPixel(image, x, y) != first) {
        more = true;
        break;
      }
    }
  }
  XDestroyImage(image);
  return more;
}

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One run of `program`; with a display, watches for its top-level window to
// map and then to hold a picture; when `stop_after_frame`, ends it then.
Run RunProgram(const std::string& program, const std::vector<std::string>& args, const Watch* watch,
               bool stop_after_frame) {
  char folder[] = "/tmp/first-frame-bench.XXXXXX";
  if (!mkdtemp(folder)) return {};
  setenv("NUVAREL_ROOT", folder, 1);
  Run run;
  Display* display = watch ? watch->display : nullptr;
  if (display) {
    // Top-level windows mapping (without a window manager, children of the root).
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);
  }
  const auto start = Clock::now();
  const pid_t pid = Spawn(program, args);
  if (pid <= 0) return run;
  int status = 0;
  rusage usage{};
  bool ended = false;
  Window shown = None;
  Damage damage = None;
  while (display && !run.painted_ms) {
    // The X connection's events, and a look at the child every 100 ms.
    while (XPending(display) && !run.painted_ms) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && shown == None && !event.xmap.override_redirect &&
          PidOf(display, event.xmap.window, watch->pid_atom) == pid) {
        run.map_ms = Since(start);
        shown = event.xmap.window;
        damage = XDamageCreate(display, shown, XDamageReportNonEmpty);
        // Drawn before the map was reported (or drawn by the X server as it
        // mapped the window): painted when it mapped, not when the read-back
        // of its pixels ended.
        if (HoldsAPicture(display, shown)) run.painted_ms = run.map_ms;
      } else if (event.type == watch->damage_event + XDamageNotify &&
                 reinterpret_cast<XDamageNotifyEvent*>(&event)->damage == damage) {
        const double at = Since(start);
        XDamageSubtract(display, damage, None, None);
        if (HoldsAPicture(display, shown)) run.painted_ms = at;
      }
    }
    if (run.painted_ms) break;
    if (wait4(pid, &status, WNOHANG, &usage) == pid) {
      ended = true;
      break;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(ConnectionNumber(display), &fds);
    timeval wait{0, 100000};
    select(ConnectionNumber(display) + 1, &fds, nullptr, nullptr, &wait);
  }
  if (display) {
    if (damage != None) XDamageDestroy(display, damage);
    XSelectInput(display, DefaultRootWindow(display), NoEventMask);
    XSync(display, True);
  }
  if (!ended) {
    if (stop_after_frame) kill(pid, SIGTERM);
    wait4(pid, &status, 0, &usage);
  }
  run.peak_rss_kib = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return run;
}

void ForgetVisuals(const Watch& watch) {
  XDeleteProperty(watch.display, DefaultRootWindow(watch.display), watch.gdk_visuals);
  XSync(watch.display, False);
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Series {
  const char* name;
  const char* unit;
  std::vector<double> values;
  void Add(const std::optional<double>& v) {
    if (v) values.push_back(*v);
  }
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintRow(const Series& s) {
  if (s.values.empty()) {
    std::printf("| %s | n/a | n/a | n/a |\n", s.name);
    return;
  }
  const char* format = s.unit[0] ? "| %s | %.1f %s | %.1f %s | %.1f %s |\n" : "| %s | %.2f%s | %.2f%s | %.2f%s |\n";
  std::printf(format, s.name, *std::min_element(s.values.begin(), s.values.end()), s.unit, Median(s.values), s.unit,
              *std::max_element(s.values.begin(), s.values.end()), s.unit);
}

std::optional<double> Ratio(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b || *b <= 0) return std::nullopt;
  return *a / *b;
}

// The installer's start page and zenity as one pair, in the order the round
// gives; `first_gtk`: each as the X server's first GTK program.
std::pair<Run, Run> Pair(const std::string& installer, const std::string& zenity, const Watch& watch,
                         bool installer_first, bool first_gtk) {
  const std::vector<std::string> zenity_args{"--info", "--title=Nuvarel", "--text=Nuvarel is ready to install.",
                                             "--width=664", "--height=480"};
  auto installer_run = [&] {
    if (first_gtk) ForgetVisuals(watch);
    return RunProgram(installer, {"--mode=0"}, &watch, /*stop_after_frame=*/true);
  };
  auto zenity_run = [&] {
    if (first_gtk) ForgetVisuals(watch);
    return RunProgram(zenity, zenity_args, &watch, /*stop_after_frame=*/true);
  };
  if (installer_first) {
    Run a = installer_run();
    return {a, zenity_run()};
  }
  Run b = zenity_run();
  return {installer_run(), b};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: first_frame_bench INSTALLER ZENITY [RUNS]\n");
    return 2;
  }
  const std::string installer = argv[1];
  const std::string zenity = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 10;
  XSetErrorHandler(IgnoreXError);
  Watch watch;
  watch.display = XOpenDisplay(nullptr);
  if (!watch.display) {
    std::fprintf(stderr, "first_frame_bench: no display\n");
    return 1;
  }
  int damage_error = 0;
  if (!XDamageQueryExtension(watch.display, &watch.damage_event, &damage_error)) {
    std::fprintf(stderr, "first_frame_bench: the X server has no damage extension\n");
    return 1;
  }
  watch.pid_atom = XInternAtom(watch.display, "_NET_WM_PID", False);
  watch.gdk_visuals = XInternAtom(watch.display, "GDK_VISUALS", False);
  const std::string load_before = LoadAverage();

  Series page_map{"map, installer start page (--mode=0)", "ms", {}};
  Series zenity_map{"map, zenity --info", "ms", {}};
  Series page_painted{"painted, installer start page (--mode=0)", "ms", {}};
  Series zenity_painted{"painted, zenity --info", "ms", {}};
  Series map_ratio{"map, installer / zenity (each pair)", "", {}};
  Series painted_ratio{"painted, installer / zenity (each pair)", "", {}};
  Series page_painted_after_map{"painted after map, installer", "ms", {}};
  Series zenity_painted_after_map{"painted after map, zenity", "ms", {}};
  Series first_page_painted{"painted, installer start page, first GTK program of the server", "ms", {}};
  Series first_zenity_painted{"painted, zenity --info, first GTK program of the server", "ms", {}};
  Series first_painted_ratio{"painted, installer / zenity (each pair), first GTK program of the server", "", {}};
  Series installing{"painted, windowed install (--mode=1)", "ms", {}};
  Series installing_first{"painted, windowed install, first GTK program of the server", "ms", {}};
  Series windowed_rss{"peak RSS, windowed install", "MiB", {}};
  Series windowed_first_rss{"peak RSS, windowed install, first GTK program of the server", "MiB", {}};
  Series silent_rss{"peak RSS, silent install (--full-install=1)", "MiB", {}};

  for (int i = 0; i < runs; ++i) {
    const bool installer_first = i % 2 == 0;
    // The pair as a user's desktop session meets it: a GTK program ran before.
    auto [page, dialog] = Pair(installer, zenity, watch, installer_first, false);
    page_map.Add(page.map_ms);
    zenity_map.Add(dialog.map_ms);
    page_painted.Add(page.painted_ms);
    zenity_painted.Add(dialog.painted_ms);
    map_ratio.Add(Ratio(page.map_ms, dialog.map_ms));
    painted_ratio.Add(Ratio(page.painted_ms, dialog.painted_ms));
    if (page.map_ms && page.painted_ms) page_painted_after_map.Add(*page.painted_ms - *page.map_ms);
    if (dialog.map_ms && dialog.painted_ms) zenity_painted_after_map.Add(*dialog.painted_ms - *dialog.map_ms);
    // The same pair, each as the X server's first GTK program.
    auto [first_page, first_dialog] = Pair(installer, zenity, watch, !installer_first, true);
    first_page_painted.Add(first_page.painted_ms);
    first_zenity_painted.Add(first_dialog.painted_ms);
    first_painted_ratio.Add(Ratio(first_page.painted_ms, first_dialog.painted_ms));
    // A whole windowed install as the X server's first GTK program, then one
    // that finds the visuals it chose, and a whole silent one of the same
    // components.
    ForgetVisuals(watch);
    const Run first = RunProgram(installer, {"--mode=1"}, &watch, false);
    installing_first.Add(first.painted_ms);
    windowed_first_rss.Add(first.peak_rss_kib / 1024.0);
    const Run windowed = RunProgram(installer, {"--mode=1"}, &watch, false);
    installing.Add(windowed.painted_ms);
    windowed_rss.Add(windowed.peak_rss_kib / 1024.0);
    const Run silent = RunProgram(installer, {"--mode=2", "--full-install=1"}, nullptr, false);
    silent_rss.Add(silent.peak_rss_kib / 1024.0);
    std::printf(
        "run %d (%s first): start page map %.1f painted %.1f ms, zenity map %.1f painted %.1f ms; "
        "first GTK program: start page painted %.1f ms, zenity painted %.1f ms; windowed install painted "
        "%.1f ms (exit %d), peak RSS windowed %.1f MiB, silent %.1f MiB (exit %d); first GTK program: "
        "windowed install painted %.1f ms, peak RSS %.1f MiB (exit %d)\n",
        i + 1, installer_first ? "installer" : "zenity", page.map_ms.value_or(-1), page.painted_ms.value_or(-1),
        dialog.map_ms.value_or(-1), dialog.painted_ms.value_or(-1), first_page.painted_ms.value_or(-1),
        first_dialog.painted_ms.value_or(-1), windowed.painted_ms.value_or(-1), windowed.exit_code,
        windowed.peak_rss_kib / 1024.0, silent.peak_rss_kib / 1024.0, silent.exit_code, first.painted_ms.value_or(-1),
        first.peak_rss_kib / 1024.0, first.exit_code);
    std::fflush(stdout);
  }
  std::printf("\nload average (1, 5, 15 min): %s at the start, %s at the end; %d rounds\n", load_before.c_str(),
              LoadAverage().c_str(), runs);
  std::printf("\n| measure (from just before the spawn) | min | median | max |\n|---|---:|---:|---:|\n");
  for (const Series* s :
       {&page_map, &zenity_map, &map_ratio, &page_painted, &zenity_painted, &painted_ratio, &page_painted_after_map,
        &zenity_painted_after_map, &first_page_painted, &first_zenity_painted, &first_painted_ratio, &installing,
        &installing_first, &windowed_rss, &windowed_first_rss, &silent_rss}) {
    PrintRow(*s);
  }
  XCloseDisplay(watch.display);
  const auto complete = static_cast<size_t>(runs);
  return painted_ratio.values.size() == complete && first_painted_ratio.values.size() == complete ? 0 : 1;
}
