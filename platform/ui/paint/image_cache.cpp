#include "platform/ui/paint/image_cache.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "platform/files/fs.h"
#include "platform/machine/text.h"
#include "platform/ui/core/attributes.h"
#include "platform/ui/core/log.h"

namespace platform::ui::paint {

namespace {

constexpr int kMaxSide = 4096;
constexpr uint64_t kMaxFileBytes = 32u << 20;

bool IsPng(const std::string& b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool IsIco(const std::string& b) { return b.size() >= 6 && b.compare(0, 4, std::string("\0\0\1\0", 4)) == 0; }

// Refuses oversized pictures before their pixels are decoded.
void OnSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer too_big) {
  if (width > kMaxSide || height > kMaxSide) {
    *static_cast<bool*>(too_big) = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

cairo_surface_t* ToSurface(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_surface_flush(surface);
  unsigned char* dst = cairo_image_surface_get_data(surface);
  const int dst_stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < h; ++y) {
    const guchar* s = src + static_cast<ptrdiff_t>(y) * stride;
    auto* d = reinterpret_cast<uint32_t*>(dst + static_cast<ptrdiff_t>(y) * dst_stride);
    for (int x = 0; x < w; ++x, s += channels) {
      const uint32_t a = channels == 4 ? s[3] : 255;
      // Cairo wants colour premultiplied by alpha.
      auto pre = [a](uint32_t c) { return (c * a + 127) / 255; };
      d[x] = a << 24 | pre(s[0]) << 16 | pre(s[1]) << 8 | pre(s[2]);
    }
  }
  cairo_surface_mark_dirty(surface);
  return surface;
}

// Makes gdk-pixbuf's list of formats and its PNG and ICO decoders ready,
// once a process, on the calling thread. The library fills the list and
// loads a decoder for whichever thread asks first, under a lock of its own;
// done here before a prefetch thread starts, the decodes that follow, on
// any thread, only read them.
void PrepareDecoders() {
  static const bool prepared = [] {
    for (const char* type : {"png", "ico"}) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, nullptr);
      if (!loader) continue;
      GError* error = nullptr;
      gdk_pixbuf_loader_close(loader, &error);  // fails: nothing was written
      if (error) g_error_free(error);
      g_object_unref(loader);
    }
    return true;
  }();
  (void)prepared;
}

// A host path goes through its Windows form (drive Z:), so both kinds are
// read the same bounded way.

}  // namespace

std::optional<std::string> ReadPictureFile(const std::string& name) {
  const std::u16string win_path =
      name.starts_with('/') ? fs::ToWindowsPath(std::filesystem::path(name)) : text::Utf8ToUtf16(name);
  std::string bytes;
  if (!fs::ReadFile(win_path, &bytes, kMaxFileBytes)) return std::nullopt;
  return bytes;
}

cairo_surface_t* DecodePicture(const std::string& bytes, std::string* why) {
  if (!IsPng(bytes) && !IsIco(bytes)) {
    *why = "is not a PNG or ICO picture";
    return nullptr;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(IsPng(bytes) ? "png" : "ico", nullptr);
  if (!loader) {
    *why = "has no decoder on this machine";
    return nullptr;
  }
  bool too_big = false;
  g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSizePrepared), &too_big);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error);
  // A loader must be closed even after a failed write.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  cairo_surface_t* surface = nullptr;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (too_big) {
    *why = "is larger than 4096 x 4096";
  } else if (!pixbuf) {
    *why = std::string("cannot be decoded: ") + (error ? error->message : "no picture");
  } else if (!(surface = ToSurface(pixbuf))) {
    *why = "cannot be held in memory";
  }
  if (error) g_error_free(error);
  g_object_unref(loader);
  return surface;
}

ImageCache::ImageCache(std::shared_ptr<const SkinArchive> archive) : archive_(std::move(archive)) {}

ImageCache::~ImageCache() {
  TakePrefetched();
  for (auto& [key, surface] : items_) {
    if (surface) cairo_surface_destroy(surface);
  }
  for (auto& [key, surface] : files_) {
    if (surface) cairo_surface_destroy(surface);
  }
}

void ImageCache::Prefetch(const std::vector<std::string>& names) {
  if (!archive_ || prefetch_.valid()) return;
  std::vector<const std::string*> items;
  for (const std::string& name : names) {
    if (name.empty() || attr::IsAbsoluteImagePath(name)) continue;
    const std::string* bytes = archive_->Find(name);
    if (bytes && !items_.contains(bytes) && std::find(items.begin(), items.end(), bytes) == items.end()) {
      items.push_back(bytes);
    }
  }
  if (items.empty()) return;
  PrepareDecoders();
  // The thread reads only the archive, which the cache keeps alive and
  // nobody changes, and hands back what it decoded.
  prefetch_ = std::async(std::launch::async, [archive = archive_, items = std::move(items)] {
    Decoded decoded;
    for (const std::string* bytes : items) {
      std::string why;
      if (cairo_surface_t* surface = DecodePicture(*bytes, &why)) decoded.emplace_back(bytes, surface);
    }
    return decoded;
  });
}

void ImageCache::TakePrefetched() {
  if (!prefetch_.valid()) return;
  for (auto& [key, surface] : prefetch_.get()) {
    if (items_.emplace(key, surface).second) {
      ++decodes_;
      ++prefetched_;
    } else {
      cairo_surface_destroy(surface);
    }
  }
}

cairo_surface_t* ImageCache::Get(const std::string& name) {
  TakePrefetched();
  if (name.empty()) return nullptr;
  if (!attr::IsAbsoluteImagePath(name)) {
    const std::string* bytes = archive_ ? archive_->Find(name) : nullptr;
    if (!bytes) {
      // Looked up by name each time: cheap, and a missing item has no key.
      if (missing_logged_.insert(name).second) Log("picture " + name + " is not in the skin archive");
      return nullptr;
    }
    auto [it, inserted] = items_.emplace(bytes, nullptr);
    if (inserted) {
      ++decodes_;
      std::string why;
      it->second = DecodePicture(*bytes, &why);
      if (!it->second) Log("picture " + name + " " + why);
    }
    return it->second;
  }
  auto [it, inserted] = files_.emplace(name, nullptr);
  if (inserted) {
    ++decodes_;
    std::string why;
    if (auto bytes = ReadPictureFile(name)) {
      it->second = DecodePicture(*bytes, &why);
    } else {
      why = "cannot be read";
    }
    if (!it->second) Log("picture " + name + " " + why);
  }
  return it->second;
}

}  // namespace platform::ui::paint
