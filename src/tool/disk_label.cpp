/*
 * Matches an install folder to an entry of a disk list by comparing path text, and measures the
 * folder's own drive when no entry matches. GetDirectoryDiskInfo drives this: FindDiskOfFolder
 * tries each root through RootContains, and the index it returns selects the record to copy. Only
 * after a miss are the platform and the drive checks asked. Nothing is kept between calls.
 */
#include "src/tool/disk_label.h"

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "platform/system/disks.h"

namespace disk_label {
namespace {

// Folds ASCII letters only, so two cases of an accented letter stay different.
char16_t Fold(char16_t c) {
  if (c == u'/') return u'\\';
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - u'a' + u'A');
  return c;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// The drive letter of "X:..." (upper case); none for other forms.
std::optional<char16_t> DriveLetter(std::u16string_view path) {
  if (path.size() < 2 || path[1] != u':') return std::nullopt;
  const char16_t c = Fold(path[0]);
  if (c < u'A' || c > u'Z') return std::nullopt;
  return c;
}

}  // namespace

bool RootContains(std::u16string_view root, std::u16string_view folder) {
  while (!root.empty() && IsSeparator(root.back())) root.remove_suffix(1);
  // A root made only of separators is empty by now and holds nothing. The size test keeps
  // folder[i] in range below.
  if (root.empty() || folder.size() < root.size()) return false;
  for (size_t i = 0; i < root.size(); ++i) {
    if (Fold(root[i]) != Fold(folder[i])) return false;
  }
  // "D:\Games" must not claim "D:\GamesOld".
  return folder.size() == root.size() || IsSeparator(folder[root.size()]);
}

std::optional<size_t> FindDiskOfFolder(std::u16string_view folder, const std::vector<base::DiskInfo>& disks) {
  std::optional<size_t> best;
  size_t best_length = 0;
  for (size_t i = 0; i < disks.size(); ++i) {
    const auto& root = disks[i].root;
    if (!RootContains(root, folder)) continue;
    // The length includes trailing separators. On a tie the earlier entry stays.
    if (!best || root.size() > best_length) {
      best = i;
      best_length = root.size();
    }
  }
  return best;
}

base::DiskInfo GetDirectoryDiskInfo(std::u16string_view folder, const std::vector<base::DiskInfo>& disks,
                                    uint64_t required_bytes) {
  // Only logs: an empty folder matches no root, so the line below is logged too.
  if (folder.empty()) LogCallSite("install_directory empty!")();
  // A listed record comes back unchanged; required_bytes plays no part in it.
  if (const auto index = FindDiskOfFolder(folder, disks)) return disks[*index];
  LogCallSite("not found in disk_info_list. install_directory:{}")(base::WideToUtf8(folder));
  base::DiskInfo info;
  info.root = std::u16string(folder);
  if (const auto letter = DriveLetter(folder)) {
    if (const auto drive = platform::disks::Drive(*letter); drive && drive->space) {
      info.total = drive->space->total_bytes;
      info.free = drive->space->free_bytes;
    }
  }
  info.system = base::IsSystemDrive(folder);
  info.ssd = base::IsSsdVolume(folder);
  info.usb = base::IsUsbPhysicalDrive(folder);
  // With an unreadable drive free stays 0, so only a requirement of 0 is met.
  info.enough = info.free >= required_bytes;
  return info;
}

DiskKindLabel DiskKind(bool ssd) {
  if (ssd) return {"SSD", 8, 0, 0, 3};
  return {"HDD", 4, 0, 0, 3};
}

}  // namespace disk_label
