// Control pictures. Colours follow the skins' own: links and accents
// #FF0080FF, text greys #FF262626 to #FFA9A9A9, fields #FFF2F2F2.
#include <cmath>

#include "skin/pack/canvas.h"
#include "skin/pack/pictures.h"

namespace skin_pack {
namespace {

// Builds a list of picture descriptions: an archive name, a pixel size and a callback that draws
// with Cairo. Nothing is drawn while the list is built; RenderPicture later creates a transparent
// surface and a fresh context for one picture and runs its callback, so line widths, caps and
// sources set in one picture do not reach the next. The small helpers here build a path, set the
// source and then fill or stroke, which uses the path up.
constexpr Argb kAccent = 0xff0080ff;
// Top shade of the normal filled buttons and bottom shade of their hover pictures, so the hover
// gradient starts lighter and ends where the normal one begins.
constexpr Argb kAccentLight = 0xff2b95ff;
constexpr Argb kAccentDark = 0xff006ee0;
constexpr Argb kGlyph = 0xff8c8c8c;
constexpr Argb kGlyphHot = 0xff262626;
constexpr Argb kClose = 0xffff5f5d;

// Strokes whatever path the context holds, so the path must be empty on entry. The round caps
// reach half the width past both ends: a line from x 3 to 13 that is 1.5 wide covers 2.25 to
// 13.75, still inside a 16 px glyph.
void Line(cairo_t* cr, double x0, double y0, double x1, double y1, double width, Argb color) {
  cairo_move_to(cr, x0, y0);
  cairo_line_to(cr, x1, y1);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  SetColor(cr, color);
  cairo_stroke(cr);
}

// A 16 x 16 chevron, pointing down or up.
void Chevron(cairo_t* cr, bool up, Argb color) {
  // Cairo's y grows downwards, so the larger value is the lower point: the down chevron has its
  // tip at 10.5 and its arms at 5.5, and the up one swaps them.
  const double tip = up ? 5.5 : 10.5, arms = up ? 10.5 : 5.5;
  cairo_move_to(cr, 3.5, arms);
  cairo_line_to(cr, 8, tip);
  cairo_line_to(cr, 12.5, arms);
  cairo_set_line_width(cr, 1.6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  SetColor(cr, color);
  cairo_stroke(cr);
}

// A filled button with a soft top-to-bottom shade.
void FilledButton(cairo_t* cr, int w, int h, Argb top, Argb bottom) {
  RoundedRect(cr, 0, 0, w, h, 4);
  // Setting the source leaves the path in place. The gradient runs over the full height at a
  // constant x, so the shade changes only from top to bottom.
  SetGradient(cr, 0, 0, 0, h, top, bottom);
  cairo_fill(cr);
}

// Adapts a drawer that needs only the context to the three-argument callback of Picture. The size
// is dropped because these glyphs use fixed coordinates in a 16 x 16 square.
void Picture16(std::vector<Picture>& out, std::string name, std::function<void(cairo_t*)> draw) {
  // The drawer is captured by value, since the callback runs long after this call has returned.
  out.push_back({std::move(name), 16, 16, [draw](cairo_t* cr, int, int) { draw(cr); }});
}

}  // namespace

// The names must match those the layouts and the window code use: the inventory test fails both
// for a picture that is wanted but not in the archive and for one in the archive that nothing
// wants.
std::vector<Picture> ControlPictures() {
  std::vector<Picture> p;
  // Title bar glyphs.
  Picture16(p, "img/minimum_btn_normal.png", [](cairo_t* cr) { Line(cr, 3, 8.5, 13, 8.5, 1.5, kGlyph); });
  Picture16(p, "img/minimum_btn_hover.png", [](cairo_t* cr) { Line(cr, 3, 8.5, 13, 8.5, 1.5, kGlyphHot); });
  for (const bool hot : {false, true}) {
    // `hot` is captured by value because the loop variable is gone by the time the picture is
    // drawn.
    Picture16(p, hot ? "img/close_btn_hover.png" : "img/close_btn_normal.png", [hot](cairo_t* cr) {
      const Argb color = hot ? kClose : kGlyph;
      Line(cr, 3.5, 3.5, 12.5, 12.5, 1.5, color);
      Line(cr, 12.5, 3.5, 3.5, 12.5, 1.5, color);
    });
  }
  // The expand arrows beside "custom install".
  Picture16(p, "img/expand_down_btn_normal.png", [](cairo_t* cr) { Chevron(cr, false, kAccent); });
  Picture16(p, "img/expand_down_btn_hover.png", [](cairo_t* cr) { Chevron(cr, false, kAccentDark); });
  Picture16(p, "img/expand_up_btn_normal.png", [](cairo_t* cr) { Chevron(cr, true, kAccent); });
  Picture16(p, "img/expand_up_btn_hover.png", [](cairo_t* cr) { Chevron(cr, true, kAccentDark); });
  // Tick options: an empty box, and a filled one with a tick.
  Picture16(p, "img/normal_opt.png", [](cairo_t* cr) {
    // The fill goes first so that the border lies over its edge. The box spans 1 to 15, which
    // leaves one clear pixel on all sides.
    FillRoundedRect(cr, 1, 1, 14, 14, 3, 0xffffffff);
    StrokeRoundedRect(cr, 1, 1, 14, 14, 3, 1, 0xffb8bec8);
  });
  Picture16(p, "img/select_opt.png", [](cairo_t* cr) {
    // Same rectangle and radius as the empty box, so ticking an option does not shift its outline.
    FillRoundedRect(cr, 1, 1, 14, 14, 3, kAccent);
    // One open path of two strokes, short arm down to (7, 10.7) and long arm up to the right, so
    // the corner gets a round join instead of two separate caps.
    cairo_move_to(cr, 4.5, 8.2);
    cairo_line_to(cr, 7, 10.7);
    cairo_line_to(cr, 11.5, 5.5);
    cairo_set_line_width(cr, 1.7);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    SetColor(cr, 0xffffffff);
    cairo_stroke(cr);
  });
  // Carousel position dots.
  p.push_back({"img/carousel_enable_btn.png", 12, 12, [](cairo_t* cr, int, int) { FillCircle(cr, 6, 6, 4, kAccent); }});
  // Slightly smaller than the active dot, radius 3.5 against 4, around the same centre.
  p.push_back(
      {"img/carousel_disable_btn.png", 12, 12, [](cairo_t* cr, int, int) { FillCircle(cr, 6, 6, 3.5, 0xffc5cdd8); }});
  // The feedback link's speech bubble.
  p.push_back({"img/feedback_icon.png", 17, 17, [](cairo_t* cr, int, int) {
                 RoundedRect(cr, 1.5, 2.5, 14, 10, 3);
                 // The tail is a second subpath that starts on the bubble's lower edge, at 2.5 +
                 // 10 = 12.5. The fill closes it without a closing line and paints body and tail
                 // together.
                 cairo_move_to(cr, 5, 12.5);
                 cairo_line_to(cr, 4.5, 15.5);
                 cairo_line_to(cr, 8.5, 12.5);
                 SetColor(cr, kAccent);
                 cairo_fill(cr);
                 // The dots sit at x 5, 8.5 and 12, centred on the bubble, whose middle is 1.5 +
                 // 14 / 2 = 8.5.
                 for (int i = 0; i < 3; ++i) FillCircle(cr, 5 + 3.5 * i, 7.5, 1.1, 0xffffffff);
               }});
  // The install and complete button.
  p.push_back({"img/main_btn_normal.png", 148, 42,
               [](cairo_t* cr, int w, int h) { FilledButton(cr, w, h, kAccentLight, kAccent); }});
  p.push_back({"img/main_btn_hover.png", 148, 42,
               [](cairo_t* cr, int w, int h) { FilledButton(cr, w, h, 0xff4aa5ff, kAccentLight); }});
  // Flat instead of shaded, but with the radius 4 that FilledButton uses, so the outline stays the
  // same when the button changes state.
  p.push_back({"img/main_btn_disable.png", 148, 42,
               [](cairo_t* cr, int w, int h) { FillRoundedRect(cr, 0, 0, w, h, 4, 0xffe9ecf0); }});
  // The boxes' buttons: a filled one and an outlined one.
  p.push_back({"img/confirm_btn_normal.png", 112, 40,
               [](cairo_t* cr, int w, int h) { FilledButton(cr, w, h, kAccentLight, kAccent); }});
  p.push_back({"img/confirm_btn_hover.png", 112, 40,
               [](cairo_t* cr, int w, int h) { FilledButton(cr, w, h, 0xff4aa5ff, kAccentLight); }});
  p.push_back({"img/cancel_btn_normal.png", 112, 40, [](cairo_t* cr, int w, int h) {
                 FillRoundedRect(cr, 0, 0, w, h, 4, 0xffffffff);
                 StrokeRoundedRect(cr, 0, 0, w, h, 4, 1, 0xffd0d5dd);
               }});
  p.push_back({"img/cancel_btn_hover.png", 112, 40, [](cairo_t* cr, int w, int h) {
                 FillRoundedRect(cr, 0, 0, w, h, 4, 0xfff3f8ff);
                 StrokeRoundedRect(cr, 0, 0, w, h, 4, 1, kAccent);
               }});
  // The install folder's field, its browse button and the disk kind tag.
  p.push_back({"img/custom_install_edit.png", 600, 32, [](cairo_t* cr, int w, int h) {
                 FillRoundedRect(cr, 0, 0, w, h, 4, 0xfff2f2f2);
                 StrokeRoundedRect(cr, 0, 0, w, h, 4, 1, 0xffe3e5e8);
               }});
  p.push_back({"img/browse_btn_normal.png", 72, 28, [](cairo_t* cr, int w, int h) {
                 FillRoundedRect(cr, 0, 0, w, h, 4, 0xffffffff);
                 StrokeRoundedRect(cr, 0, 0, w, h, 4, 1, 0xffbcdcff);
               }});
  p.push_back({"img/browse_btn_hover.png", 72, 28, [](cairo_t* cr, int w, int h) {
                 FillRoundedRect(cr, 0, 0, w, h, 4, 0xffeaf4ff);
                 StrokeRoundedRect(cr, 0, 0, w, h, 4, 1, kAccent);
               }});
  p.push_back({"img/disk_label_bkg.png", 40, 22, [](cairo_t* cr, int w, int h) {
                 // The radius is 3 here, against 4 on the larger fields and buttons.
                 FillRoundedRect(cr, 0, 0, w, h, 3, 0xffe3f0ff);
                 StrokeRoundedRect(cr, 0, 0, w, h, 3, 1, 0xffb3d6ff);
               }});
  // The progress bar: a grey track and a blue fill across the whole width
  // (the bar shows the share of it that the value gives).
  p.push_back({"img/process_normal.png", 600, 6,
               [](cairo_t* cr, int w, int h) { FillRoundedRect(cr, 0, 0, w, h, 3, 0xffe6e9ee); }});
  p.push_back({"img/process_light.png", 600, 6, [](cairo_t* cr, int w, int h) {
                 // Radius 3 is half the 6 px height, so both ends are full half circles, as on the
                 // track.
                 RoundedRect(cr, 0, 0, w, h, 3);
                 // Runs from left to right, unlike the buttons: halfway along, at x 300 of 600,
                 // the colour is about 0xff2e9bff.
                 SetGradient(cr, 0, 0, w, 0, 0xff5cb6ff, kAccent);
                 cairo_fill(cr);
               }});
  return p;
}

}  // namespace skin_pack
