// The installer's questions about drives: which fixed volumes can take the
// install and how much room each has, whether a volume lies on a solid-state
// disk, on a USB disk or on the Windows drive, and which drive the install
// goes to by default. Drive letters are upper case where these functions
// produce them. Nothing here logs or throws; a failed query is a negative
// answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/disks.h"

namespace base {

// One fixed volume of GetDiskList.
struct DiskInfo {
  std::u16string root;  // "D:/"
  uint64_t total = 0;   // bytes
  uint64_t free = 0;    // bytes available to the caller
  bool system = false;  // holds the Windows directory
  bool ssd = false;
  bool usb = false;
  bool enough = false;  // free >= the required bytes
};

// One volume of the physical-disk map, with its free space in whole MiB.
struct VolumeSpace {
  char16_t letter = u'C';
  uint64_t free = 0;
  bool operator==(const VolumeSpace&) const = default;
};

// The drive chosen for the install: the rule that chose it (1 to 8, 10 for a
// drive looked up by letter, 0 for nothing found), its free MiB and the list
// it came from (1 solid-state volumes, 2 other volumes, 0 none).
struct DriveChoice {
  char16_t letter = u'C';
  int32_t strategy = 0;
  uint64_t free = 0;
  int32_t list = 0;
  bool operator==(const DriveChoice&) const = default;
};

// An open physical drive and the access it was opened with; the identify
// request needs read and write access.
struct PhysicalDriveHandle {
  platform::disks::DiskFacts disk;
  bool read_write = false;
};

// The fixed NTFS or ReFS volumes in letter order. USB and read-only volumes
// are listed; volumes whose free space cannot be read are not.
std::vector<DiskInfo> GetDiskList(uint64_t required_bytes);

// Only the first character of the path counts.
bool IsSsdVolume(std::u16string_view path);
bool IsUsbPhysicalDrive(std::u16string_view path);
bool IsSystemDrive(std::u16string_view path);
// "\\.\PhysicalDrive<n>" of the disk that holds the path's volume; empty when
// the path is empty, the drive does not exist or spans several disks.
std::u16string GetPhysicalDriveOfVolume(std::u16string_view path);

// True for an upper-case letter whose volume reports NTFS or ReFS (any case).
bool IsNtfsOrRefs(char16_t letter);
std::optional<std::u16string> GetVolumeFileSystem(char16_t letter);
bool IsUsbVolume(char16_t letter);
// Writes and removes a probe file at the drive's root. The probe is created
// exclusively and never through a link; when "nuvarel_temp.txt" already
// exists the probe takes a name of its own, and the existing file is left
// alone.
bool IsDriveWritable(char16_t letter);
// The bus type of the disk under a volume (STORAGE_BUS_TYPE numbering); 0
// when the drive does not exist or lies on no single disk.
uint32_t GetVolumeBusType(char16_t letter);

// Solid-state unless the disk's answers disprove it: TRIM decides when the
// disk answers it, a seek penalty or a spindle speed reported by ATA
// IDENTIFY makes it rotating.
bool IsSolidStateDevice(const PhysicalDriveHandle& drive);

// The fixed volumes grouped by physical disk; built afresh for each use.
class PhysicalDiskMap {
 public:
  using DiskList = std::vector<std::pair<uint64_t, std::vector<char16_t>>>;

  PhysicalDiskMap();

  // {letter, free GiB} of the solid-state volume with the most whole GiB
  // free; fills ssd_letters() with every letter on a solid-state disk.
  std::optional<std::pair<char16_t, uint64_t>> GetLargestSsdVolume();
  // Sorts the volumes into ssd_volumes() and other_volumes(); once per map.
  void ClassifyVolumes();
  // Appends the disk's NTFS or ReFS volumes that are not on USB and have at
  // least 1 MiB free to one of the two lists.
  void AddVolume(uint64_t disk_number, bool solid_state);

  // Disks in the order first met, each with its letters in letter order.
  const DiskList& disks() const { return disks_; }
  const std::vector<char16_t>& ssd_letters() const { return ssd_letters_; }
  const std::vector<VolumeSpace>& ssd_volumes() const { return ssd_volumes_; }
  const std::vector<VolumeSpace>& other_volumes() const { return other_volumes_; }
  bool classified() const { return classified_; }

 private:
  DiskList disks_;
  std::vector<char16_t> ssd_letters_;
  std::vector<VolumeSpace> ssd_volumes_;
  std::vector<VolumeSpace> other_volumes_;
  bool classified_ = false;
};

// Sorts both lists by free space (largest first, stable) and applies the
// eight rules: 20 GiB free first, then a solid-state disk, then a letter
// other than C, then more free space.
DriveChoice ChooseDrive(std::vector<VolumeSpace>& ssd_volumes, std::vector<VolumeSpace>& other_volumes);
DriveChoice GetBestDrive();
// {best, requested}: requested is the volume of that exact letter (strategy
// 10) or the empty choice; a lower-case letter never matches.
std::pair<DriveChoice, DriveChoice> FindDriveInfo(char16_t letter);
// {free bytes, letter} of the fixed, writable, non-USB NTFS or ReFS drive
// from C: to Z: with the most free bytes; a later letter wins a tie.
// {0, 'C'} when there is none.
std::pair<uint64_t, char16_t> PickLargestFreeDrive();

}  // namespace base
