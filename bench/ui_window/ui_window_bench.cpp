// Creates the 664 x 480 install-window fixture as a real GTK window again
// and again and prints the time from the creation call to the window's
// first frame drawn on the display (median, 95th percentile, worst). The
// first window of the process is timed on its own: it pays for the font and
// GTK start-up that later ones find done.
//   ui_window_bench [WINDOWS]   (needs DISPLAY; run.sh starts Xvfb)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtk_testing.h"
#include "platform/ui/png_for_tests.h"
#include "platform/ui/ui_window.h"
#include "platform/ui/zip_for_tests.h"

namespace {

using platform::ui::Color;

std::string Png(Color c, int width, int height) { return platform::ui::testing_png::Flat(c, width, height); }

class FixtureWindow : public platform::ui::Window {
 public:
  std::string WindowClassName() const override { return "nuvarel_install"; }
  std::string SkinFile() const override { return "main.xml"; }
};

}  // namespace

int main(int argc, char** argv) {
  const int windows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::ifstream in(std::string(NUVAREL_SOURCE_DIR) + "/platform/ui/testdata/main_window.xml");
  std::stringstream xml;
  xml << in.rdbuf();
  const std::string zip = platform::ui::testing_zip::MakeZip({
      {"main.xml", xml.str()},
      {"img/bkg_main.png", Png(0xfff5f7fa, 664, 480)},
      {"img/wuk_title.png", Png(0xff2060c0, 88, 16)},
      {"img/main_btn_disable.png", Png(0xffd0d0d0, 148, 42)},
      {"img/process_normal.png", Png(0xffe0e0e0, 600, 6)},
      {"img/process_light.png", Png(0xff0080ff, 600, 6)},
  });
  std::shared_ptr<const platform::ui::SkinArchive> archive =
      platform::ui::SkinArchive::Open(platform::ui::testing_zip::Span(zip));
  platform::ui::SetLogSink([](std::string_view) {});  // the fixture lacks most pictures
  std::string error;
  auto runtime = platform::ui::CreateGtkRuntime(&error);
  if (!runtime || !archive) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }

  auto appear = [&] {
    const auto start = std::chrono::steady_clock::now();
    FixtureWindow window;
    if (!window.Create({nullptr, u"岚舟拾贝匣", std::nullopt, archive}, &error)) return -1.0;
    window.ShowWindow(platform::ui::ShowCommand::kShow);
    runtime->RunUntil([&] { return platform::ui::gtk_testing::FramesDrawn(window) > 0; });
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    window.Close(0);
    runtime->RunUntil([&] { return !window.IsAlive(); });
    return ms;
  };

  const double first = appear();
  if (first < 0) {
    std::fprintf(stderr, "cannot create the window: %s\n", error.c_str());
    return 1;
  }
  std::vector<double> ms;
  for (int i = 0; i < windows; ++i) ms.push_back(appear());
  std::sort(ms.begin(), ms.end());
  std::printf(
      "664x480 window, creation call to first frame: first of the process %.1f ms; "
      "%d more: median %.1f ms, p95 %.1f ms, worst %.1f ms\n",
      first, windows, ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  return 0;
}
