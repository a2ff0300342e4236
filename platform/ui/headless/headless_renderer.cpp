// The headless back end: the skin drawn by the painter into a Cairo image
// surface, handed out as pixels or written as PNG.
#include <cairo.h>

#include "platform/ui/paint/image_cache.h"
#include "platform/ui/paint/painter.h"
#include "platform/ui/ui.h"

namespace platform::ui {

// Outside the image the answer is 0, the same value a fully transparent pixel gives, so a caller
// cannot tell the two apart.
Color Image::At(int x, int y) const {
  if (x < 0 || y < 0 || x >= width || y >= height) return 0;
  return pixels[static_cast<size_t>(y) * width + x];
}

namespace paint {

Image SurfaceToImage(cairo_surface_t* surface) {
  Image image;
  // A surface in an error state has no pixels to read, so it gives a default Image instead of a
  // partly filled one.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return image;
  // Cairo may still hold drawing back; its pixel memory may be read directly only after a flush.
  cairo_surface_flush(surface);
  image.width = cairo_image_surface_get_width(surface);
  image.height = cairo_image_surface_get_height(surface);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  // The stride is in bytes and may be more than four times the width, so rows are found by bytes
  // and not by counting pixels.
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < image.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < image.width; ++x) {
      const uint32_t p = row[x];
      // For example, alpha 128 with a stored channel of 64 gives (64 * 255 + 64) / 128 = 128.
      // Alpha 0 gives 0 without dividing, and the cap at 255 covers a channel larger than its
      // alpha.
      const uint32_t a = p >> 24;
      // Undo Cairo's premultiplication so probes read plain colours.
      auto un = [a](uint32_t c) { return a ? std::min<uint32_t>(255, (c * 255 + a / 2) / a) : 0; };
      image.pixels[static_cast<size_t>(y) * image.width + x] =
          a << 24 | un((p >> 16) & 0xff) << 16 | un((p >> 8) & 0xff) << 8 | un(p & 0xff);
    }
  }
  return image;
}

}  // namespace paint

// Holds the image cache for the renderer's whole life, so successive renders share it.
struct HeadlessRenderer::Impl {
  explicit Impl(std::shared_ptr<const SkinArchive> archive) : images(std::move(archive)) {}

  // Lays out and draws; the caller destroys the surface.
  cairo_surface_t* Draw(Skin& skin, const PaintState& state) {
    // Layout sets the rectangles of the skin's controls, so it comes before painting and needs a
    // skin that is not const.
    skin.Layout(skin.client, FontTextMeasure());
    // Cairo answers a negative size with an error surface, while a size of 0 is valid, hence the
    // clamp.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(0, skin.client.width),
                                                          std::max(0, skin.client.height));
    cairo_t* cr = cairo_create(surface);
    paint::PaintSkin(cr, skin, state, images);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
  }

  paint::ImageCache images;
};

HeadlessRenderer::HeadlessRenderer(std::shared_ptr<const SkinArchive> archive)
    : impl_(std::make_unique<Impl>(std::move(archive))) {}

HeadlessRenderer::~HeadlessRenderer() = default;

Image HeadlessRenderer::Render(Skin& skin, const PaintState& state) {
  cairo_surface_t* surface = impl_->Draw(skin, state);
  Image image = paint::SurfaceToImage(surface);
  cairo_surface_destroy(surface);
  return image;
}

// Writes Cairo's surface directly, without going through Image. False means that either the
// surface or the writing failed; the surface is released in both cases.
bool HeadlessRenderer::RenderPng(Skin& skin, const std::filesystem::path& file, const PaintState& state) {
  cairo_surface_t* surface = impl_->Draw(skin, state);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                  cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace platform::ui
