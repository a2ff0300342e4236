// 7z archives for tests, written at test time with libarchive's writer
// (LZMA2), so every archive a test unpacks is made from what the test says
// it holds. Entries are written as given: names with "..", absolute names,
// links anywhere and device entries included, for the tests of refusals.
// Names are UTF-8 whatever the test process's locale (the writer's thread
// reads C.UTF-8), so "目录" or "🎮" reach the archive as they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
  // A file's zero bytes after `data`, written without being held: a disk
  // image of gigabytes that is mostly empty.
  int64_t zeros = 0;
};

// A file entry.
ArchiveEntry FileEntry(std::string name, std::string data, int mode = 0644);

// Writes the 7z archive (LZMA2, or no compression when `store` is set);
// false when libarchive refused.
bool Write7z(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, bool store = false);
// The same with libarchive's method ("lzma2", "lzma1", "ppmd", "bzip2",
// "deflate", "store") and level (1 to 9; 0 for the writer's default).
bool Write7zAs(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries, const std::string& method,
               int level = 0);

// Edits the header of a 7z archive written with an uncoded header (the
// writer codes it only for larger ones: one entry keeps it plain) and makes
// the start header fit again (its size and both CRCs); false when the
// header is coded or `edit` answers false.
bool EditPlainHeader(const std::filesystem::path& path, const std::function<bool(std::string& header)>& edit);
// Makes the entries' attributes what 7-Zip on Windows writes: the Windows
// bits alone (folder, archive, read-only), no Unix mode in their high half,
// so the reader gives files 0666 and folders 0777. Plain header only.
bool AsMadeOnWindows(const std::filesystem::path& path);

// Puts the x86 branch filter (BCJ) after the one coder of the archive's one
// folder, as 7-Zip writes a program packed with PPMd and BCJ: a "ppmd"
// archive becomes a PPMd+BCJ one. Bytes without E8 or E9 (text) pass the
// filter unchanged, so the archive stays valid. Plain header only.
bool AddBcjFilter(const std::filesystem::path& path);

// Every file of a host folder (recursively) as file entries named by their
// path below the folder, with their permission bits.
std::vector<ArchiveEntry> EntriesOfFolder(const std::filesystem::path& folder);

}  // namespace testing_support
