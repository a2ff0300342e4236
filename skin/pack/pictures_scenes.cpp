// Scene pictures: window backgrounds, the carousel of the installing page,
// the title picture and the placeholders for the product logo, the partner
// tag and an app's logo.
#include <array>
#include <cmath>

#include "skin/pack/canvas.h"
#include "skin/pack/pictures.h"

namespace skin_pack {
namespace {

constexpr Argb kAccent = 0xff0080ff;
constexpr Argb kInk = 0xff262626;

// White, with a pale blue wash over the upper part that fades out above
// the controls (the title bar, the logo and the install button sit on it).
void WindowBackground(cairo_t* cr, int w, int h) {
  SetColor(cr, 0xffffffff);
  cairo_paint(cr);
  cairo_rectangle(cr, 0, 0, w, 355);
  SetGradient(cr, 0, 0, 0, 355, 0xffe9f3ff, 0x00ffffff);
  cairo_fill(cr);
  FillCircle(cr, w - 40, 20, 150, 0x22a8d0ff);
  FillCircle(cr, 30, 300, 90, 0x14a8d0ff);
}

// One carousel slide: a pastel ground, a headline and a drawing of the
// engine's use, with the lower edge kept clear for the position dots.
struct Slide {
  Argb top, bottom, accent;
  const char* headline;
  const char* tagline;
};

constexpr std::array<Slide, 4> kSlides = {{
    {0xffe6f1ff, 0xffd2e6ff, 0xff2b8cff, "电脑畅玩手机应用", "海量应用，一键安装"},
    {0xffe3f7f3, 0xffcdeee6, 0xff19a889, "大屏操作更顺手", "高清画面，流畅运行"},
    {0xffefe9ff, 0xffdfd5ff, 0xff7b5cf0, "键鼠映射 精准操控", "按键随心配置"},
    {0xfffff1e4, 0xffffe0c6, 0xfff08a24, "多开同步 效率加倍", "多个应用同时运行"},
}};

// A monitor with app tiles on its screen.
void Monitor(cairo_t* cr, double x, double y, double w, double h, Argb accent, int layout) {
  FillRoundedRect(cr, x + w / 2 - 26, y + h, 52, 22, 2, 0xffb9c2cf);  // neck
  FillRoundedRect(cr, x + w / 2 - 60, y + h + 18, 120, 8, 4, 0xffa7b1c0);
  FillRoundedRect(cr, x, y, w, h, 10, 0xff3a4352);
  FillRoundedRect(cr, x + 8, y + 8, w - 16, h - 16, 5, 0xffffffff);
  const Argb tiles[] = {accent, 0xffffb938, 0xff35c48a, 0xffff6b6b, 0xff8a7dff, 0xff36b8f0, 0xfff58ac6, 0xff9acd32};
  const double sx = x + 8, sy = y + 8, sw = w - 16, sh = h - 16;
  if (layout == 0) {  // a grid of apps
    const int cols = 4, rows = 2;
    const double cell = 34, gap = (sw - cols * cell) / (cols + 1), vgap = (sh - rows * cell) / (rows + 1);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c)
        FillRoundedRect(cr, sx + gap + c * (cell + gap), sy + vgap + r * (cell + vgap), cell, cell, 9,
                        tiles[r * cols + c]);
  } else if (layout == 1) {  // one app filling the screen
    RoundedRect(cr, sx, sy, sw, sh, 5);
    SetGradient(cr, sx, sy, sx + sw, sy + sh, accent, 0xff0f6f5c);
    cairo_fill(cr);
    FillCircle(cr, sx + sw * 0.3, sy + sh * 0.62, 26, 0x55ffffff);
    FillCircle(cr, sx + sw * 0.72, sy + sh * 0.38, 16, 0x88ffffff);
    FillRoundedRect(cr, sx + 14, sy + sh - 22, sw * 0.45, 8, 4, 0xccffffff);
  } else if (layout == 2) {  // a game view with key marks over it
    RoundedRect(cr, sx, sy, sw, sh, 5);
    SetGradient(cr, sx, sy, sx, sy + sh, 0xff9f8cff, accent);
    cairo_fill(cr);
    const char* keys[] = {"W", "A", "S", "D"};
    const double kx[] = {sx + 40, sx + 18, sx + 40, sx + 62}, ky[] = {sy + 30, sy + 56, sy + 56, sy + 56};
    for (int i = 0; i < 4; ++i) {
      FillRoundedRect(cr, kx[i], ky[i], 20, 20, 5, 0xccffffff);
      DrawText(cr, keys[i], 11, true, kx[i] + 10 - TextWidth(keys[i], 11, true) / 2, ky[i] + 10, accent);
    }
    FillCircle(cr, sx + sw - 48, sy + sh - 40, 20, 0xccffffff);
    FillCircle(cr, sx + sw - 48, sy + sh - 40, 8, accent);
  } else {  // several windows side by side
    for (int i = 0; i < 3; ++i) {
      const double ww = (sw - 32) / 3, wx = sx + 8 + i * (ww + 8);
      FillRoundedRect(cr, wx, sy + 12, ww, sh - 24, 5, tiles[(i * 3) % 8] & 0x33ffffff);
      FillRoundedRect(cr, wx, sy + 12, ww, 12, 5, tiles[(i * 3) % 8]);
      FillRoundedRect(cr, wx + ww / 2 - 14, sy + 40, 28, 28, 8, tiles[(i * 3) % 8]);
      FillRoundedRect(cr, wx + 10, sy + 78, ww - 20, 6, 3, 0x66000000 | (tiles[(i * 3) % 8] & 0xffffff));
    }
  }
}

// A phone beside the monitor.
void Phone(cairo_t* cr, double x, double y, Argb accent) {
  FillRoundedRect(cr, x, y, 58, 104, 10, 0xff3a4352);
  FillRoundedRect(cr, x + 5, y + 9, 48, 86, 4, 0xffffffff);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 2; ++c)
      FillRoundedRect(cr, x + 11 + c * 20, y + 16 + r * 24, 16, 16, 5, r == 0 && c == 0 ? accent : 0xffdfe5ee);
}

void Carousel(cairo_t* cr, int w, int h, int index) {
  const Slide& s = kSlides[static_cast<size_t>(index)];
  cairo_rectangle(cr, 0, 0, w, h);
  SetGradient(cr, 0, 0, 0, h, s.top, s.bottom);
  cairo_fill(cr);
  FillCircle(cr, w - 70, 70, 120, 0x30ffffff);
  FillCircle(cr, 60, h - 30, 80, 0x30ffffff);
  // Words on the left, the drawing on the right; the title bar's 48 px
  // and the dots' last 30 px stay calm.
  DrawText(cr, s.headline, 28, true, 56, 138, kInk);
  FillRoundedRect(cr, 56, 162, 36, 4, 2, s.accent);
  DrawText(cr, s.tagline, 16, false, 56, 190, 0xff595959);
  Monitor(cr, 352, 92, 232, 150, s.accent, index);
  if (index == 0) Phone(cr, 320, 160, s.accent);
}

}  // namespace

std::vector<Picture> ScenePictures() {
  std::vector<Picture> p;
  p.push_back({"img/bkg_main.png", 664, 480, WindowBackground});
  // The taller window with the custom card open: the same wash and a thin
  // rule above the install folder.
  p.push_back({"img/bkg_custom_install.png", 664, 596, [](cairo_t* cr, int w, int h) {
                 WindowBackground(cr, w, h);
                 cairo_rectangle(cr, 32, 455, w - 64, 1);
                 SetColor(cr, 0xffeceef1);
                 cairo_fill(cr);
               }});
  // Both boxes: white with a hairline border (drawn without a shadow the
  // box still has an edge).
  p.push_back({"img/bkg_message.png", 464, 220, [](cairo_t* cr, int w, int h) {
                 SetColor(cr, 0xffffffff);
                 cairo_paint(cr);
                 cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
                 SetColor(cr, 0xffdcdfe4);
                 cairo_set_line_width(cr, 1);
                 cairo_stroke(cr);
               }});
  p.push_back({"img/wuk_title.png", 88, 16, [](cairo_t* cr, int, int h) {
                 DrawMark(cr, 0, 0, 16);
                 DrawText(cr, "岚舟拾贝匣", 13, true, 20, h / 2.0, kInk);
               }});
  // Placeholders for the pictures each build brings: the product logo
  // above the install button and the partner tag beside it.
  p.push_back({"img/wuk.png", 120, 160, [](cairo_t* cr, int w, int) {
                 DrawMark(cr, 10, 8, 100);
                 const std::string name = "岚舟拾贝匣";
                 DrawText(cr, name, 20, true, (w - TextWidth(name, 20, true)) / 2, 138, kInk);
               }});
  p.push_back({"img/partner_tag.png", 47, 21, [](cairo_t* cr, int w, int h) {
                 FillRoundedRect(cr, 0, 0, w, h, 4, 0xffe3f0ff);
                 const std::string tag = "合作";
                 DrawText(cr, tag, 12, false, (w - TextWidth(tag, 12, false)) / 2, h / 2.0, kAccent);
               }});
  // An app without a logo of its own: a neutral tile; the product's own
  // apps show its mark.
  p.push_back({"img/app_logo.png", 104, 104, [](cairo_t* cr, int, int) {
                 FillRoundedRect(cr, 0, 0, 104, 104, 24, 0xffe9eef5);
                 for (int r = 0; r < 2; ++r)
                   for (int c = 0; c < 2; ++c)
                     FillRoundedRect(cr, 26 + c * 28, 26 + r * 28, 24, 24, 7, r == c ? 0xff8fb6e8 : 0xffbfd3ee);
               }});
  p.push_back({"img/sdk_wuk.png", 104, 104, [](cairo_t* cr, int, int) { DrawMark(cr, 0, 0, 104); }});
  for (int i = 0; i < 4; ++i) {
    p.push_back({"img/carousel_" + std::to_string(i) + ".png", 664, 355,
                 [i](cairo_t* cr, int w, int h) { Carousel(cr, w, h, i); }});
  }
  return p;
}

}  // namespace skin_pack
