/*
 * Keeps one process-wide table from (type, name) to bytes, filled by Register and RegisterIconFile
 * and read by Find, all under its mutex. Registered bytes are pointed at, not copied, so they must
 * stay in place; only the group directory built here is owned by its entry. ResourceId brings the
 * spellings of an id to one form, so keys compare directly.
 */
#include "platform/files/resources.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::resources {

// Has no content: only the address of the one instance in CurrentModule counts, as the handle Find
// compares.
struct Module {};

namespace {

struct Entry {
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<const std::vector<uint8_t>> owned;  // bytes built at registration
};

struct Table {
  std::mutex mu;
  std::map<std::pair<ResourceId, ResourceId>, Entry> entries;  // (type, name)
};

// Built on first use, so registration code that runs before main finds the table ready whatever
// the order of static initializers.
Table& GetTable() {
  static Table table;
  return table;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

}  // namespace

ResourceId::ResourceId(std::u16string_view text) {
  if (text.size() > 1 && text[0] == u'#') {
    uint32_t v = 0;
    // Six characters are "#" and five digits, which cannot overflow v; a longer text stays text
    // whatever v becomes. "#102" gives 1, 10, 102; "#65535" is a number, "#65536" a text.
    bool digits = text.size() <= 6;
    for (char16_t c : text.substr(1)) {
      if (c < u'0' || c > u'9') {
        digits = false;
        break;
      }
      v = v * 10 + static_cast<uint32_t>(c - u'0');
    }
    if (digits && v <= 0xFFFF) {
      number_ = static_cast<uint16_t>(v);
      return;
    }
  }
  text_.reserve(text.size());
  for (char16_t c : text) text_.push_back(c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c);
  // A text id is never empty, so that is_number() stays exact.
  if (text_.empty()) text_ = u"#";
}

ModuleHandle CurrentModule() {
  static const Module self;
  return &self;
}

std::optional<std::span<const uint8_t>> Find(ModuleHandle module, const ResourceId& name, const ResourceId& type) {
  if (module != CurrentModule()) return std::nullopt;
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find({type, name});
  if (it == t.entries.end()) return std::nullopt;
  return std::span<const uint8_t>(it->second.data, it->second.size);
}

void Register(const ResourceId& type, const ResourceId& name, const uint8_t* data, size_t size) {
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  t.entries[{type, name}] = Entry{data, size, nullptr};
}

bool RegisterIconFile(uint16_t group, const uint8_t* data, size_t size) {
  // ICONDIR: reserved 0, type 1, count; then 16-byte entries whose last two
  // fields are the image's size and offset in the file.
  if (!data || size < 6 || Le16(data) != 0 || Le16(data + 2) != 1) return false;
  const uint16_t count = Le16(data + 4);
  if (count == 0 || 6 + 16ull * count > size) return false;
  struct Image {
    const uint8_t* entry;
    const uint8_t* bytes;
    uint32_t size;
  };
  std::vector<Image> images;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = data + 6 + 16 * i;
    const uint32_t bytes = Le32(e + 8);
    const uint32_t offset = Le32(e + 12);
    // An image may not start inside the directory (before byte 38 with two images), and its end is
    // summed in 64 bits so that it cannot wrap.
    if (bytes == 0 || offset < 6 + 16ull * count || static_cast<uint64_t>(offset) + bytes > size) return false;
    images.push_back({e, data + offset, bytes});
  }
  Table& t = GetTable();
  std::lock_guard lock(t.mu);
  uint32_t next = 1;
  // Finds one above the highest icon number in use, leaving gaps: after 1 and 5 comes 6. `next` is
  // 32 bits wide so that 65535 + 1 does not become 0.
  for (const auto& [key, entry] : t.entries) {
    if (key.first == ResourceId(kTypeIcon) && key.second.is_number() && key.second.number() >= next) {
      next = key.second.number() + 1u;
    }
  }
  // The last check comes before the first write, so a refused file leaves the table as it was.
  if (next + count - 1 > 0xFFFF) return false;
  auto dir = std::make_shared<std::vector<uint8_t>>();
  Put16(*dir, 0);
  Put16(*dir, 1);
  Put16(*dir, count);
  for (const Image& image : images) {
    const uint16_t id = static_cast<uint16_t>(next++);
    // The file's 4-byte offset gives way to the 2-byte number, making 14 bytes of 16.
    dir->insert(dir->end(), image.entry, image.entry + 12);  // width .. image size
    Put16(*dir, id);
    t.entries[{ResourceId(kTypeIcon), ResourceId(id)}] = Entry{image.bytes, image.size, nullptr};
  }
  t.entries[{ResourceId(kTypeGroupIcon), ResourceId(group)}] = Entry{dir->data(), dir->size(), dir};
  return true;
}

}  // namespace platform::resources
