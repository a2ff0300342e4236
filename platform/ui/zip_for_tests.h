// Builds a zip archive in memory for the toolkit's tests (libarchive's
// writer, deflate), so skins are read the way the program reads its
// embedded one. Test-only; nothing in the library includes it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform::ui::testing_zip {

struct Item {
  std::string name;  // a name ending in "/" is a folder entry
  std::string bytes;
};

inline std::string MakeZip(const std::vector<Item>& items) {
  std::string out(1 << 20, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const Item& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.name.c_str());
    const bool folder = item.name.ends_with('/');
    archive_entry_set_filetype(e, folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, folder ? 0755 : 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(item.bytes.size()));
    archive_write_header(a, e);
    if (!folder) archive_write_data(a, item.bytes.data(), item.bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

inline std::span<const uint8_t> Span(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

}  // namespace platform::ui::testing_zip
