// A Cairo surface's picture as PNG bytes in memory (Cairo's own encoder).
// Header-only and Cairo alone, so that the skin tool, which draws the skins'
// pictures at build time with Cairo and nothing of ours, encodes them the
// way the toolkit's tests and benchmarks do.
#pragma once

#include <cairo.h>

#include <string>

namespace platform::ui {

// The surface's picture as PNG bytes; the surface stays the caller's.
inline std::string PngBytes(cairo_surface_t* surface) {
  std::string out;
  cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  return out;
}

}  // namespace platform::ui
