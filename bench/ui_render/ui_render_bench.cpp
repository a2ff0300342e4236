// Renders the 664 x 480 install-window fixture headless, again and again,
// and prints the time of one render (median, 95th percentile, worst) after
// a first render that fills the picture and font caches.
//   ui_render_bench [RENDERS] [PNG]   (PNG: also write one render there)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ui/png_for_tests.h"
#include "platform/ui/ui.h"
#include "platform/ui/zip_for_tests.h"

namespace {

using platform::ui::Color;

std::string Png(Color c, int width, int height) { return platform::ui::testing_png::Flat(c, width, height); }

}  // namespace

int main(int argc, char** argv) {
  const int renders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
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
  std::string error;
  auto skin = archive ? platform::ui::LoadSkin(*archive, "main.xml", &error) : nullptr;
  if (!skin) {
    std::fprintf(stderr, "cannot load the fixture: %s\n", error.c_str());
    return 1;
  }
  platform::ui::SetLogSink([](std::string_view) {});  // the fixture lacks most pictures
  platform::ui::HeadlessRenderer renderer(archive);
  if (argc > 2) renderer.RenderPng(*skin, argv[2]);
  renderer.Render(*skin);  // warm the caches

  std::vector<double> ms;
  for (int i = 0; i < renders; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const platform::ui::Image image = renderer.Render(*skin);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (image.width != 664 || image.height != 480) return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("664x480 headless render, %d renders: median %.2f ms, p95 %.2f ms, worst %.2f ms\n", renders,
              ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.back());
  return 0;
}
