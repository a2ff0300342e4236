#include "testing/archive_fixture.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

#include "testing/scoped_root.h"

namespace testing_support {

ArchiveEntry FileEntry(std::string name, std::string data, int mode) {
  ArchiveEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return e;
}

bool Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool store) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_7zip(a.get()) != ARCHIVE_OK) return false;
  if (archive_write_set_format_option(a.get(), "7zip", "compression", store ? "store" : "lzma2") != ARCHIVE_OK) {
    return false;
  }
  if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) return false;
  for (const ArchiveEntry& item : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(e.get(), item.name.c_str());
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (item.kind) {
      case ArchiveEntry::Kind::kFile:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(item.data.size()));
        break;
      case ArchiveEntry::Kind::kDirectory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        break;
      case ArchiveEntry::Kind::kSymlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), item.link.c_str());
        break;
      case ArchiveEntry::Kind::kCharDevice:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_rdev(e.get(), makedev(1, 3));
        break;
      case ArchiveEntry::Kind::kFifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        break;
    }
    archive_entry_set_perm(e.get(), static_cast<mode_t>(item.mode));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return false;
    if (item.kind == ArchiveEntry::Kind::kFile && !item.data.empty() &&
        archive_write_data(a.get(), item.data.data(), item.data.size()) < 0) {
      return false;
    }
  }
  return archive_write_close(a.get()) == ARCHIVE_OK;
}

std::vector<ArchiveEntry> EntriesOfFolder(const std::filesystem::path& folder) {
  std::vector<ArchiveEntry> entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    if (!item.is_regular_file()) continue;
    const auto perms = static_cast<int>(item.status().permissions() & std::filesystem::perms::mask);
    entries.push_back(
        FileEntry(item.path().lexically_relative(folder).generic_string(), ReadHostFile(item.path()), perms & 0777));
  }
  return entries;
}

}  // namespace testing_support
