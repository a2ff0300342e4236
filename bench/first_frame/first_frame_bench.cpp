// Runs the built installer as a user starts it and measures, from outside
// the process:
//   - the time from the process start (just before the spawn) to the first
//     frame of the install window painted on the display: the window's
//     toolkit publishes its shown controls on its X window right after it
//     has drawn a frame (platform/ui/gtk/gtk_testing.h), and this program
//     hears of that property as an X event;
//   - the peak resident set of a whole windowed install (--mode=1: the
//     install starts by itself) against a silent one (--mode=2
//     --full-install=1, the same components), from the kernel's accounting
//     of the ended process (wait4).
// GTK 3 picks its X visuals once per X server: the first GTK program loads
// the GL stack (libGL, Mesa, libLLVM) to choose them and keeps its choice in
// the root window's GDK_VISUALS property, and later GTK programs read the
// property and load no GL. A desktop session keeps its X server (and the
// property) for its whole life, so a user's installer normally finds it;
// each round also runs a windowed install with the property removed first,
// as the first GTK program of the server. This program holds its X
// connection open, so the server keeps the property between runs.
// Each run gets a fresh root. The backend is the caller's (NUVAREL_DEPLOYMENT,
// see run.sh); DISPLAY names the X server.
//   first_frame_bench INSTALLER [RUNS]
#include <X11/Xlib.h>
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
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtk_testing.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::optional<double> first_frame_ms;
  long peak_rss_kib = 0;
  int exit_code = -1;
};

pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The installer's own output would only mix into the table.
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

int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// One installer run in a fresh root; with `display`, watches for its first
// painted frame; when `stop_after_frame`, ends it once the frame is seen.
Run RunInstaller(const std::string& installer, const std::vector<std::string>& args, Display* display,
                 bool stop_after_frame) {
  char folder[] = "/tmp/first-frame-bench.XXXXXX";
  if (!mkdtemp(folder)) return {};
  setenv("NUVAREL_ROOT", folder, 1);
  Run run;
  Atom shown = None;
  Atom pid_atom = None;
  if (display) {
    shown = XInternAtom(display, platform::ui::gtk_testing::kShownControlsProperty, False);
    pid_atom = XInternAtom(display, "_NET_WM_PID", False);
    // New top-level windows (and, with a window manager, their frames).
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    XSync(display, True);
  }
  const auto start = Clock::now();
  const pid_t pid = Spawn(installer, args);
  if (pid <= 0) return run;
  int status = 0;
  rusage usage{};
  bool ended = false;
  while (display && !run.first_frame_ms) {
    // The X connection's events, and a look at the child every 100 ms.
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify) {
        XSelectInput(display, event.xcreatewindow.window, PropertyChangeMask | SubstructureNotifyMask);
      } else if (event.type == PropertyNotify && event.xproperty.atom == shown &&
                 PidOf(display, event.xproperty.window, pid_atom) == pid) {
        run.first_frame_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        break;
      }
    }
    if (run.first_frame_ms) break;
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
  if (display) XSelectInput(display, DefaultRootWindow(display), NoEventMask);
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

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_frame_bench INSTALLER [RUNS]\n");
    return 2;
  }
  const std::string installer = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  XSetErrorHandler(IgnoreXError);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "first_frame_bench: no display\n");
    return 1;
  }
  const Atom gdk_visuals = XInternAtom(display, "GDK_VISUALS", False);
  std::vector<double> start_page, installing, installing_first, windowed_rss, windowed_first_rss, silent_rss;
  for (int i = 0; i < runs; ++i) {
    // A whole windowed install as the X server's first GTK program: its
    // choice of visuals is forgotten first. The runs after it find the
    // choice this one leaves.
    XDeleteProperty(display, DefaultRootWindow(display), gdk_visuals);
    XSync(display, False);
    const Run first = RunInstaller(installer, {"--mode=1"}, display, false);
    if (first.first_frame_ms) installing_first.push_back(*first.first_frame_ms);
    windowed_first_rss.push_back(first.peak_rss_kib / 1024.0);
    // The start page (--mode=0), as a user who starts the installer sees it.
    const Run page = RunInstaller(installer, {"--mode=0"}, display, /*stop_after_frame=*/true);
    if (page.first_frame_ms) start_page.push_back(*page.first_frame_ms);
    // A whole windowed install, and a whole silent one of the same components.
    const Run windowed = RunInstaller(installer, {"--mode=1"}, display, false);
    if (windowed.first_frame_ms) installing.push_back(*windowed.first_frame_ms);
    windowed_rss.push_back(windowed.peak_rss_kib / 1024.0);
    const Run silent = RunInstaller(installer, {"--mode=2", "--full-install=1"}, nullptr, false);
    silent_rss.push_back(silent.peak_rss_kib / 1024.0);
    std::printf("run %d: start page %.1f ms, windowed install first frame %.1f ms (exit %d), "
                "peak RSS windowed %.1f MiB, silent %.1f MiB (exit %d); first GTK program of the server: "
                "first frame %.1f ms, peak RSS %.1f MiB (exit %d)\n",
                i + 1, page.first_frame_ms.value_or(-1), windowed.first_frame_ms.value_or(-1), windowed.exit_code,
                windowed.peak_rss_kib / 1024.0, silent.peak_rss_kib / 1024.0, silent.exit_code,
                first.first_frame_ms.value_or(-1), first.peak_rss_kib / 1024.0, first.exit_code);
    std::fflush(stdout);
  }
  std::printf("\n| measure | min | median | max |\n|---|---:|---:|---:|\n");
  auto row = [](const char* name, const std::vector<double>& v, const char* unit) {
    if (v.empty()) {
      std::printf("| %s | n/a | n/a | n/a |\n", name);
      return;
    }
    std::printf("| %s | %.1f %s | %.1f %s | %.1f %s |\n", name, *std::min_element(v.begin(), v.end()), unit,
                Median(v), unit, *std::max_element(v.begin(), v.end()), unit);
  };
  row("first frame, start page (--mode=0)", start_page, "ms");
  row("first frame, windowed install (--mode=1)", installing, "ms");
  row("first frame, windowed install, first GTK program of the X server", installing_first, "ms");
  row("peak RSS, windowed install", windowed_rss, "MiB");
  row("peak RSS, windowed install, first GTK program of the X server", windowed_first_rss, "MiB");
  row("peak RSS, silent install (--full-install=1)", silent_rss, "MiB");
  XCloseDisplay(display);
  return start_page.size() == static_cast<size_t>(runs) ? 0 : 1;
}
