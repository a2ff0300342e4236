// The disk facts of an install folder for the custom install card: the
// record of the disk the folder lies on, and the SSD/HDD label. The disk is
// the entry of the configuration's disk list whose root is the longest
// prefix of the folder (whole components, either separator, letters without
// case), so a folder is never credited with the space of another disk that
// merely shares its first character. A folder on no listed disk is measured
// from its own volume.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/disk_util.h"

namespace disk_label {

// True when root names the folder or one of its parents.
bool RootContains(std::u16string_view root, std::u16string_view folder);

// Index of the listed disk holding the folder; none for an empty folder.
std::optional<size_t> FindDiskOfFolder(std::u16string_view folder, const std::vector<base::DiskInfo>& disks);

// The listed record (a copy) or one built from the folder's volume: root the
// folder, space of its drive (0 when unreadable), the system, SSD and USB
// flags, enough when free covers required_bytes. Logs
// "install_directory empty!" and "not found in disk_info_list. ..." as the
// window's log does.
base::DiskInfo GetDirectoryDiskInfo(std::u16string_view folder, const std::vector<base::DiskInfo>& disks,
                                    uint64_t required_bytes);

// disk_label's text and its text margin (left, top, right, bottom).
struct DiskKindLabel {
  std::string text;
  int32_t margin_left = 0;
  int32_t margin_top = 0;
  int32_t margin_right = 0;
  int32_t margin_bottom = 0;
  bool operator==(const DiskKindLabel&) const = default;
};
DiskKindLabel DiskKind(bool ssd);

}  // namespace disk_label
