// Drawing helpers of the skin picture generator: a picture is a Cairo image
// surface of a fixed size, drawn with flat fills, soft gradients, rounded
// shapes and (for the few pictures that carry words) Pango text in the
// packaged CJK font, and saved as PNG bytes.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <string>

#include "platform/ui/png_bytes.h"

namespace skin_pack {

// 0xAARRGGBB, as the skins write colours.
using Argb = uint32_t;

void SetColor(cairo_t* cr, Argb color);
// A rounded rectangle path; the radius is clamped to half the shorter side.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius);
void FillRoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius, Argb color);
// A border drawn inside the rectangle, `line` wide.
void StrokeRoundedRect(cairo_t* cr, double x, double y, double w, double h, double radius, double line, Argb color);
// Sets a linear gradient from (x0, y0) in `from` to (x1, y1) in `to` as the
// source.
void SetGradient(cairo_t* cr, double x0, double y0, double x1, double y1, Argb from, Argb to);
void FillCircle(cairo_t* cr, double cx, double cy, double radius, Argb color);

// Draws one line of UTF-8 text with its left edge at `x` and its ink centred
// on `center_y`; `px` is the font size in pixels. Returns the text's width.
double DrawText(cairo_t* cr, const std::string& text, double px, bool bold, double x, double center_y, Argb color);
// The width `DrawText` would give.
double TextWidth(const std::string& text, double px, bool bold);

// The product's mark: a rounded square with a sail boat, `size` wide.
void DrawMark(cairo_t* cr, double x, double y, double size);

// The surface's pixels as PNG bytes.
using platform::ui::PngBytes;

}  // namespace skin_pack
