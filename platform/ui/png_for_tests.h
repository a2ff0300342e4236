// PNG pictures made in memory for the toolkit's tests and benchmarks
// (Cairo's encoder, png_bytes.h). Test-only; nothing in the library includes it.
#pragma once

#include <cairo.h>

#include <string>

#include "platform/ui/png_bytes.h"
#include "platform/ui/ui.h"

namespace platform::ui::testing_png {

// Sets the ARGB colour as Cairo's source.
inline void SetColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0, (c & 0xff) / 255.0,
                        (c >> 24) / 255.0);
}

// A picture of one ARGB colour, as PNG bytes.
inline std::string Flat(Color c, int width = 4, int height = 4) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  SetColor(cr, c);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out = PngBytes(surface);
  cairo_surface_destroy(surface);
  return out;
}

}  // namespace platform::ui::testing_png
