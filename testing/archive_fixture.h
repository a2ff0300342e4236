// 7z archives for tests, written at test time with libarchive's writer
// (LZMA2), so every archive a test unpacks is made from what the test says
// it holds. Entries are written as given: names with "..", absolute names,
// links anywhere and device entries included, for the tests of refusals.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

struct ArchiveEntry {
  enum class Kind { kFile, kDirectory, kSymlink, kCharDevice, kFifo };
  std::string name;
  std::string data;  // a file's bytes
  std::string link;  // a link's target
  Kind kind = Kind::kFile;
  int mode = 0644;  // permission bits (set-uid and the like included)
};

// A file entry.
ArchiveEntry FileEntry(std::string name, std::string data, int mode = 0644);

// Writes the 7z archive (LZMA2, or no compression when `store` is set);
// false when libarchive refused.
bool Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool store = false);

// Every file of a host folder (recursively) as file entries named by their
// path below the folder, with their permission bits.
std::vector<ArchiveEntry> EntriesOfFolder(const std::filesystem::path& folder);

}  // namespace testing_support
