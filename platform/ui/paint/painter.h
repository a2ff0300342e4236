// Draws a laid-out control tree with Cairo and Pango, in document order:
// for each shown control its background colour, background image (for a
// progress bar the track), the image of its state (a button's normal, hot,
// pushed or disabled image, an option's ticked image; the normal one when
// the state has none), a progress bar's fill up to its value, then its text
// (colour, or the disabled colour of a disabled control; font; text
// padding; alignment; word wrap), then its children. Each control is clipped
// to its rectangle, a progress bar to its rounded border, the window to its
// round corners. Images are stretched to the control.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

#include "platform/ui/paint/image_cache.h"
#include "platform/ui/ui.h"

namespace platform::ui::paint {

// Draws `skin` (already laid out) onto `cr`, whose origin is the client
// area's top left.
void PaintSkin(cairo_t* cr, const Skin& skin, const PaintState& state, ImageCache& images);

// The names of the pictures PaintSkin would draw now, in drawing order.
std::vector<std::string> PicturesToPaint(const Skin& skin, const PaintState& state);

// The pixels of an ARGB32 image surface, un-premultiplied; empty when the
// surface failed.
Image SurfaceToImage(cairo_surface_t* surface);

}  // namespace platform::ui::paint
