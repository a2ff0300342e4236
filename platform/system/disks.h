// The drives of the emulated machine and the disks beneath them: what a
// Windows program learns from the drive mask, drive types, volume
// information, free-space queries and the storage control codes.
//
// The drives are C: and the letters of machine.json (see fs.h), plus Z:, the
// host's "/". A drive exists while its host folder does. Every fact comes from
// the real machine (statvfs, /proc/self/mountinfo, /sys/block) unless the
// drive's entry in machine.json pins it:
//
//   "drives": { "D": {
//     "path": "...",                 host folder (fs.h)
//     "type": "fixed",               fixed|removable|remote|cdrom|ramdisk|unknown
//     "total_bytes": 1, "free_bytes": 1,   null: the free-space query fails
//     "file_system": "NTFS",         the name the volume reports; null: none
//     "read_only": false,            the root carries the read-only attribute
//     "disk": 0,                     physical disk number; null: on no single disk
//     "ssd": true,                   short for rotational false and trim true
//     "rotational": false, "trim": true,   null: the disk does not answer
//     "rotation_rate": 1,            ATA IDENTIFY word 217 (only when pinned)
//     "removable": false, "usb": false, "bus_type": 11 } }
//
// C: may have an entry too (its "path" is ignored). A value of the wrong type
// is ignored and the real fact used. A drive that pins a disk fact but no
// "disk" gets a disk of its own, number 100 + (letter - 'A').
// Nothing here logs or throws; nothing is cached between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform::disks {

// The values of GetDriveTypeW.
enum class DriveType : uint32_t {
  kUnknown = 0,
  kNoRootDir = 1,
  kRemovable = 2,
  kFixed = 3,
  kRemote = 4,
  kCdRom = 5,
  kRamDisk = 6,
};

// Bus types in the numbering of STORAGE_BUS_TYPE.
inline constexpr uint32_t kBusUnknown = 0;
inline constexpr uint32_t kBusScsi = 1;
inline constexpr uint32_t kBusUsb = 7;
inline constexpr uint32_t kBusSata = 11;
inline constexpr uint32_t kBusSd = 12;
inline constexpr uint32_t kBusVirtual = 14;
inline constexpr uint32_t kBusFileBackedVirtual = 15;
inline constexpr uint32_t kBusNvme = 17;

// One physical disk. An empty optional is a query the disk does not answer.
struct DiskFacts {
  uint32_t number = 0;
  std::string device;                     // "sda", "nvme0n1"; empty for a pinned disk
  std::optional<bool> rotational;         // incurs a seek penalty
  std::optional<bool> trim;               // discard/TRIM enabled
  std::optional<uint16_t> rotation_rate;  // nominal media rotation rate (1 = none)
  bool removable = false;
  uint32_t bus_type = kBusUnknown;
};

struct Space {
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;  // available to the calling user
};

// One drive letter.
struct DriveFacts {
  char16_t letter = u'C';  // upper case
  std::filesystem::path host_folder;
  DriveType type = DriveType::kUnknown;
  std::string host_fs_type;                   // "ext4"; empty when unknown or pinned
  std::optional<std::u16string> file_system;  // the Windows name: "NTFS", "FAT32"
  std::optional<Space> space;                 // empty: the query fails
  bool read_only = false;
  std::optional<DiskFacts> disk;  // empty: on no single disk
};

// The letters that exist, upper case, in order (the drive mask). C: always
// exists: its folder tree is laid out on first use.
std::vector<char16_t> LogicalDrives();
// The facts of a drive letter (either case); empty for a drive that does
// not exist.
std::optional<DriveFacts> Drive(char16_t letter);
// A physical disk by number: the disk of the first drive in letter order
// that lies on it, else a real disk of that number; empty when none.
std::optional<DiskFacts> PhysicalDisk(uint32_t number);
// Free bytes (available to the caller) and the file system's id of the
// volume that holds `win_path`, as GetDiskFreeSpaceExW answers for any
// folder: the deepest folder of the path that exists is asked, so a file
// system mounted below a drive's root counts. A drive's pinned "free_bytes"
// is the answer for folders on the drive folder's own file system (null:
// the query fails). Empty when it cannot be read.
struct VolumeSpace {
  uint64_t free_bytes = 0;
  uint64_t volume = 0;  // equal for two folders on one file system
};
std::optional<VolumeSpace> SpaceAt(std::u16string_view win_path);
// The emulated Windows directory, "C:\Windows".
std::u16string WindowsDirectory();

// The Windows name of a host file-system type ("ntfs3" -> "NTFS"); empty
// when the type has none.
std::optional<std::u16string> WindowsFileSystemName(std::string_view host_fs_type);

}  // namespace platform::disks
