// ReleaseIconResource: an icon group of the executable's resources written
// out as an .ico file (little-endian; 6-byte header, 16-byte directory
// entries, the images back to back).
#include <array>
#include <span>
#include <vector>

#include "common/log/logger.h"
#include "src/impl/installer_update.h"

namespace {

constexpr uint16_t kInstallerIconGroup = 101;
constexpr size_t kHeaderBytes = 6;
constexpr size_t kGroupEntryBytes = 14;
constexpr size_t kFileEntryBytes = 16;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Write(std::ostream& stream, std::streamoff position, const uint8_t* data, size_t size) {
  stream.seekp(position);
  stream.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

void ReleaseIconResource(std::ostream& stream) {
  ReleaseIconResource(stream, platform::resources::CurrentModule(), kInstallerIconGroup);
}

int ReleaseIconResource(std::ostream& stream, platform::resources::ModuleHandle module, uint16_t group_id) {
  namespace res = platform::resources;
  const auto group = res::Find(module, group_id, res::kTypeGroupIcon);
  if (!group) {
    LogCallSite("warning!. not find icon res")();
    return 0;
  }
  const uint8_t* g = group->data();
  if (group->size() < kHeaderBytes || group->size() < kHeaderBytes + kGroupEntryBytes * Le16(g + 4)) {
    LogCallSite("warning. load icon resource failed")();
    return 0;
  }
  const uint16_t count = Le16(g + 4);

  // The entries whose image exists; a missing one is left out entirely, so
  // that the directory has no hole and the header counts what follows.
  struct Image {
    const uint8_t* entry;
    std::span<const uint8_t> bytes;
  };
  std::vector<Image> images;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* entry = g + kHeaderBytes + kGroupEntryBytes * i;
    const uint16_t icon_id = Le16(entry + 12);
    const auto icon = res::Find(module, icon_id, res::kTypeIcon);
    if (!icon) {
      LogCallSite("not find icon {}")(icon_id);
      continue;
    }
    images.push_back({entry, *icon});
  }

  std::array<uint8_t, kHeaderBytes> header{};
  std::copy(g, g + 4, header.begin());  // reserved, type
  header[4] = static_cast<uint8_t>(images.size());
  header[5] = static_cast<uint8_t>(images.size() >> 8);
  const std::streamoff base = stream.tellp() < 0 ? 0 : static_cast<std::streamoff>(stream.tellp());
  Write(stream, base, header.data(), header.size());

  uint32_t image_offset = static_cast<uint32_t>(kHeaderBytes + kFileEntryBytes * images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    std::array<uint8_t, kFileEntryBytes> entry{};
    std::copy(images[i].entry, images[i].entry + 8, entry.begin());  // width .. bits per pixel
    // The size of the bytes written, so that the directory always matches
    // the file even if the group's own count were off.
    const auto size = static_cast<uint32_t>(images[i].bytes.size());
    PutLe32(entry.data() + 8, size);
    PutLe32(entry.data() + 12, image_offset);
    const size_t entry_offset = kHeaderBytes + kFileEntryBytes * i;
    Write(stream, base + static_cast<std::streamoff>(entry_offset), entry.data(), entry.size());
    Write(stream, base + image_offset, images[i].bytes.data(), size);
    LogCallSite("write offset {} len {} offset {} len {}")(entry_offset, kFileEntryBytes, image_offset, size);
    image_offset += size;
  }
  if (!stream) {
    LogCallSite("warning. write icon file failed")();
    return 0;
  }
  LogCallSite("success release icon")();
  return static_cast<int>(images.size());
}
