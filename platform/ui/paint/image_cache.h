// Pictures for drawing, decoded once: a skin item name is read from the
// archive, an absolute path (host or Windows form) from the file. Only PNG
// and ICO are decoded (gdk-pixbuf; an icon gives its largest image); a
// picture that is missing, of another kind, larger than 4096 x 4096 or
// broken is kept as "none" and logged once, so it draws nothing.
#pragma once

#include <cairo.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/ui.h"

namespace platform::ui::paint {

class ImageCache {
 public:
  explicit ImageCache(std::shared_ptr<const SkinArchive> archive);
  ~ImageCache();
  ImageCache(const ImageCache&) = delete;
  ImageCache& operator=(const ImageCache&) = delete;

  // The decoded picture (premultiplied ARGB32, owned by the cache), or
  // nullptr for an empty name or a picture that cannot be had.
  cairo_surface_t* Get(const std::string& name);
  // Starts decoding the archive's pictures of these names on a thread of
  // its own, so that a window's first frame finds them decoded; the next
  // Get waits for it and takes them. Pictures that fail, and outer files,
  // are left to Get, which logs them. One prefetch at a time; a second
  // call while one runs does nothing.
  void Prefetch(const std::vector<std::string>& names);
  // How many decodes were tried, and how many of them a prefetch made; for
  // tests.
  int decodes() const { return decodes_; }
  int prefetched() const { return prefetched_; }

 private:
  using Decoded = std::vector<std::pair<const void*, cairo_surface_t*>>;
  void TakePrefetched();

  std::shared_ptr<const SkinArchive> archive_;
  std::future<Decoded> prefetch_;
  // Keyed by the archive item's bytes (so case variants share it) or by
  // the path as given.
  std::map<const void*, cairo_surface_t*> items_;
  std::map<std::string, cairo_surface_t*> files_;
  std::set<std::string> missing_logged_;
  int decodes_ = 0;
  int prefetched_ = 0;
};

// The bytes of a picture file named by an absolute path (host or Windows
// form), read with the same bound as the cache's; nullopt when unreadable.
std::optional<std::string> ReadPictureFile(const std::string& name);

// Decodes PNG or ICO bytes; nullptr and a reason otherwise.
cairo_surface_t* DecodePicture(const std::string& bytes, std::string* why);

}  // namespace platform::ui::paint
