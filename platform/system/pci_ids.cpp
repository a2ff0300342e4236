#include "platform/system/pci_ids.h"

#include <charconv>

#include "platform/files/host_files.h"

namespace platform::pci {
namespace {

// The database is about 1.4 MB; a file far larger is not one.
constexpr size_t kMaxDatabase = 16u << 20;

// "xxxx  name" at the start of s: the id and the name, or nullopt.
std::optional<std::pair<uint16_t, std::string_view>> IdAndName(std::string_view s) {
  if (s.size() < 6) return std::nullopt;
  uint16_t id = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + 4, id, 16);
  if (ec != std::errc() || p != s.data() + 4) return std::nullopt;
  std::string_view name = s.substr(4);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ')) name.remove_suffix(1);
  return std::make_pair(id, name);
}

}  // namespace

Names LookupNames(std::string_view database, uint16_t vendor, uint16_t device) {
  Names names;
  bool in_vendor = false;
  size_t pos = 0;
  while (pos < database.size()) {
    size_t end = database.find('\n', pos);
    if (end == std::string_view::npos) end = database.size();
    const std::string_view line = database.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '\t') {
      // A new top-level entry ends the vendor being read; class sections
      // come after every vendor.
      if (in_vendor || line.starts_with("C ")) break;
      if (const auto entry = IdAndName(line); entry && entry->first == vendor) {
        names.vendor = std::string(entry->second);
        in_vendor = true;
      }
      continue;
    }
    if (!in_vendor || line.size() < 2 || line[1] == '\t') continue;
    if (const auto entry = IdAndName(line.substr(1)); entry && entry->first == device) {
      names.device = std::string(entry->second);
      break;
    }
  }
  return names;
}

Names LookupNames(uint16_t vendor, uint16_t device) {
  const auto text = host::ReadFile(kPciIdsPath, kMaxDatabase);
  if (!text) return {};
  return LookupNames(*text, vendor, device);
}

}  // namespace platform::pci
