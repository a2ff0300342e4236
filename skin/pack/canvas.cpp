/*
 * Draws rounded boxes, circles, gradients, text and a sailing-boat mark on a cairo context, with
 * colours packed as alpha, red, green, blue. RoundedRect only lays a path, and SetColor and
 * SetGradient only set the source, so a caller must still fill or stroke. The fill and stroke
 * helpers do all of it, and painting clears the path for the next shape. Sources and line widths
 * stay set on the context afterwards, except in DrawMark, which restores it. Drawing and measuring
 * text share one layout builder, so both use the same font settings.
 */
#include "skin/pack/canvas.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace skin_pack {
namespace {

// Shifts the wanted byte down and maps 0..255 to cairo's 0..1: for 0xd9ffffff a shift of 24 gives
// 217 / 255, about 0.85.
double Channel(Argb color, int shift) { return ((color >> shift) & 0xff) / 255.0; }

// The caller owns the returned layout and must release it with g_object_unref.
PangoLayout* MakeLayout(cairo_t* cr, const std::string& text, double px, bool bold) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC");
  // An absolute size is in Pango units per device unit, so px means pixels whatever the font
  // resolution: 12 becomes 12 * 1024 = 12288.
  pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
  pango_font_description_set_weight(font, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, font);
  // The layout keeps its own copy of the description, so this one can go.
  pango_font_description_free(font);
  // The length is in bytes, not characters; two Chinese characters in UTF-8 count as 6.
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  return layout;
}

}  // namespace

void SetColor(cairo_t* cr, Argb color) {
  cairo_set_source_rgba(cr, Channel(color, 16), Channel(color, 8), Channel(color, 0), Channel(color, 24));
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  // Keeps opposite corners from overlapping: a 100 x 6 bar with radius 10 gets 3, which makes its
  // ends half circles.
  const double r = std::min(radius, std::min(w, h) / 2);
  // Without a new sub-path, cairo would draw a line from any current point to the first arc.
  cairo_new_sub_path(cr);
  // The arcs run clockwise from the top right corner, and cairo joins each to the one before with
  // a straight line, which forms the edges.
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void FillRoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius, Argb color) {
  RoundedRect(cr, x, y, w, h, radius);
  SetColor(cr, color);
  cairo_fill(cr);
}

void StrokeRoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius, double line, Argb color) {
  // Half the line inside each edge, so the border stays in the picture.
  RoundedRect(cr, x + line / 2, y + line / 2, w - line, h - line, radius - line / 2);
  SetColor(cr, color);
  cairo_set_line_width(cr, line);
  cairo_stroke(cr);
}

void SetGradient(cairo_t* cr, double x0, double y0, double x1, double y1, Argb from, Argb to) {
  cairo_pattern_t* pattern = cairo_pattern_create_linear(x0, y0, x1, y1);
  cairo_pattern_add_color_stop_rgba(pattern, 0, Channel(from, 16), Channel(from, 8), Channel(from, 0),
                                    Channel(from, 24));
  cairo_pattern_add_color_stop_rgba(pattern, 1, Channel(to, 16), Channel(to, 8), Channel(to, 0), Channel(to, 24));
  cairo_set_source(cr, pattern);
  // The context holds its own reference to the pattern, so only the local one is dropped.
  cairo_pattern_destroy(pattern);
}

void FillCircle(cairo_t* cr, double cx, double cy, double radius, Argb color) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, cx, cy, radius, 0, 2 * M_PI);
  SetColor(cr, color);
  cairo_fill(cr);
}

// Returns the logical width, not the ink's, so the caller can place what follows. With ink.y 5,
// ink height 12 and center_y 20, the layout starts at 9 and the ink spans 14 to 26, centred on 20.
double DrawText(cairo_t* cr, const std::string& text, double px, bool bold, double x, double center_y, Argb color) {
  PangoLayout* layout = MakeLayout(cr, text, px, bold);
  PangoRectangle ink, logical;
  pango_layout_get_pixel_extents(layout, &ink, &logical);
  // Centre the glyphs' ink, not the line box, so short words sit where the
  // eye expects them.
  cairo_move_to(cr, x, center_y - ink.y - ink.height / 2.0);
  SetColor(cr, color);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  return logical.width;
}

double TextWidth(const std::string& text, double px, bool bold) {
  // Pango needs a cairo context to lay text out, but nothing is drawn, so one pixel is enough.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = MakeLayout(cr, text, px, bold);
  PangoRectangle logical;
  pango_layout_get_pixel_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return logical.width;
}

// The mark is drawn on a 100 x 100 grid and scaled, so at size 32 the corner radius of 24 becomes
// 7.68.
void DrawMark(cairo_t* cr, double x, double y, double size) {
  cairo_save(cr);
  // Moved before scaling, so x and y stay in the caller's units.
  cairo_translate(cr, x, y);
  cairo_scale(cr, size / 100.0, size / 100.0);
  RoundedRect(cr, 0, 0, 100, 100, 24);
  SetGradient(cr, 0, 0, 100, 100, 0xff4fb0ff, 0xff0a5fe0);
  cairo_fill(cr);
  // The main sail, a smaller jib and the hull, in white.
  cairo_move_to(cr, 50, 18);
  cairo_curve_to(cr, 40, 32, 32, 48, 26, 62);
  cairo_line_to(cr, 50, 62);
  cairo_close_path(cr);
  SetColor(cr, 0xffffffff);
  cairo_fill(cr);
  cairo_move_to(cr, 55, 30);
  cairo_line_to(cr, 55, 62);
  cairo_line_to(cr, 74, 62);
  cairo_close_path(cr);
  // Slightly transparent, so the blue gradient shows through the jib and sets it apart from the
  // sail.
  SetColor(cr, 0xd9ffffff);
  cairo_fill(cr);
  cairo_move_to(cr, 20, 68);
  cairo_line_to(cr, 80, 68);
  cairo_curve_to(cr, 76, 76, 70, 82, 62, 82);
  cairo_line_to(cr, 38, 82);
  cairo_curve_to(cr, 30, 82, 24, 76, 20, 68);
  cairo_close_path(cr);
  SetColor(cr, 0xffffffff);
  cairo_fill(cr);
  cairo_restore(cr);
}

}  // namespace skin_pack
