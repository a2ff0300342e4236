#include <cairo.h>

#include "skin/pack/canvas.h"
#include "skin/pack/pictures.h"

namespace skin_pack {
namespace {

cairo_surface_t* Draw(const Picture& picture) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height);
  cairo_t* cr = cairo_create(surface);
  picture.draw(cr, picture.width, picture.height);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  return surface;
}

void Put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

}  // namespace

std::string RenderPicture(const Picture& picture) {
  cairo_surface_t* surface = Draw(picture);
  std::string png = PngBytes(surface);
  cairo_surface_destroy(surface);
  return png;
}

std::string IconFile(const std::vector<int>& sizes) {
  // ICONDIR, one 16-byte ICONDIRENTRY per image, then each image as a DIB:
  // a BITMAPINFOHEADER whose height counts the colour rows and the mask
  // rows, BGRA rows from the bottom up, and a 1-bit AND mask (all zero:
  // the alpha channel decides).
  std::vector<std::string> images;
  for (const int size : sizes) {
    Picture mark{"", size, size, [](cairo_t* cr, int w, int) { DrawMark(cr, 0, 0, w); }};
    cairo_surface_t* surface = Draw(mark);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    std::string dib;
    Put(dib, 40, 4), Put(dib, static_cast<uint32_t>(size), 4), Put(dib, static_cast<uint32_t>(size * 2), 4);
    Put(dib, 1, 2), Put(dib, 32, 2), Put(dib, 0, 4), Put(dib, 0, 4);
    Put(dib, 0, 4), Put(dib, 0, 4), Put(dib, 0, 4), Put(dib, 0, 4);
    for (int y = size - 1; y >= 0; --y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + y * stride);
      for (int x = 0; x < size; ++x) {
        // Cairo keeps premultiplied colour; icons keep it straight.
        const uint32_t p = row[x], a = p >> 24;
        auto un = [a](uint32_t c) { return a ? (c * 255 + a / 2) / a : 0; };
        Put(dib, (a << 24) | (un((p >> 16) & 0xff) << 16) | (un((p >> 8) & 0xff) << 8) | un(p & 0xff), 4);
      }
    }
    const int mask_row = ((size + 31) / 32) * 4;
    dib.append(static_cast<size_t>(mask_row * size), '\0');
    cairo_surface_destroy(surface);
    images.push_back(std::move(dib));
  }
  std::string out;
  Put(out, 0, 2), Put(out, 1, 2), Put(out, static_cast<uint32_t>(sizes.size()), 2);
  uint32_t offset = static_cast<uint32_t>(6 + 16 * sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint32_t dim = sizes[i] >= 256 ? 0 : static_cast<uint32_t>(sizes[i]);  // 0 stands for 256
    Put(out, dim, 1), Put(out, dim, 1), Put(out, 0, 1), Put(out, 0, 1);
    Put(out, 1, 2), Put(out, 32, 2);
    Put(out, static_cast<uint32_t>(images[i].size()), 4), Put(out, offset, 4);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const std::string& image : images) out += image;
  return out;
}

}  // namespace skin_pack
