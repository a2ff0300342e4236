/*
 * Answers drive questions from the facts of platform::disks, asked for again in nearly every step,
 * so two steps may see different free space. Path questions go from the first letter to the
 * volume, then to its disk number and that disk's facts. The default drive is found by grouping
 * letters per disk in PhysicalDiskMap, splitting them into solid-state and other volumes and
 * ranking both lists in ChooseDrive. GetDiskList and PickLargestFreeDrive filter the letters
 * directly instead, and the writability probe is the one step that writes to a drive.
 */
#include "common/base/disk_util.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cwctype>
#include <random>

#include "platform/files/fs.h"

namespace base {
namespace {

using platform::disks::DriveFacts;
using platform::disks::DriveType;

// In MiB, the unit of VolumeSpace::free, with which ChooseDrive compares it.
constexpr uint64_t kRoomyMib = 20480;  // 20 GiB

// The probe's content: the product's banner in UTF-16LE with its
// terminating NUL, 43 code units.
constexpr char16_t kProbeText[] = u"岚舟移动应用引擎｜Powered by Nuvarel Bridge Runtime";
// 43 units of two bytes make 86. WriteProbe writes the whole array, so the terminating NUL reaches
// the drive too.
static_assert(sizeof(kProbeText) == 86);

char16_t WideUpper(char16_t c) { return static_cast<char16_t>(std::towupper(static_cast<wint_t>(c))); }

std::optional<DriveFacts> OpenVolume(char16_t letter) { return platform::disks::Drive(letter); }

bool IsFixed(const std::optional<DriveFacts>& d) { return d && d->type == DriveType::kFixed; }

// A number above 32 bits is refused because the cast would wrap it: 4294967296 would become disk
// 0. The access flag is merely recorded in the handle, where AtaRotationRate looks at it.
std::optional<PhysicalDriveHandle> OpenPhysicalDrive(uint64_t number, bool read_write) {
  if (number > UINT32_MAX) return std::nullopt;
  auto disk = platform::disks::PhysicalDisk(static_cast<uint32_t>(number));
  if (!disk) return std::nullopt;
  return PhysicalDriveHandle{std::move(*disk), read_write};
}

// The answers of the three storage queries; empty when a query fails.
std::optional<bool> TrimEnabled(const PhysicalDriveHandle& h) { return h.disk.trim; }
std::optional<bool> IncursSeekPenalty(const PhysicalDriveHandle& h) { return h.disk.rotational; }
std::optional<uint16_t> AtaRotationRate(const PhysicalDriveHandle& h) {
  if (!h.read_write) return std::nullopt;  // refused without read and write access
  return h.disk.rotation_rate;
}

// Empty for an empty path, an unknown drive or a volume without a single disk; callers turn that
// into their negative answer.
std::optional<uint32_t> DiskNumberOfPath(std::u16string_view path) {
  if (path.empty()) return std::nullopt;
  auto volume = OpenVolume(WideUpper(path[0]));
  if (!volume || !volume->disk) return std::nullopt;
  return volume->disk->number;
}

// Creates the probe next to whatever is there, writes it and removes it
// again; only the file this call created is ever removed.
bool WriteProbe(const std::filesystem::path& host_root) {
  // The later calls name the probe relative to this descriptor, so they all work in the same
  // directory even if the path is changed meanwhile.
  const int dir = ::open(host_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  std::random_device rd;
  std::string name = "nuvarel_temp.txt";
  int fd = -1;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_CREAT with O_EXCL fails with EEXIST for any existing entry, a dangling link included, so
    // success means that this call made the file.
    fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a taken name is worth another attempt; a full or read-only file system would refuse any
    // name.
    if (fd >= 0 || errno != EEXIST) break;
    name = fmt::format("nuvarel_temp.{:08x}.txt", rd());
  }
  if (fd < 0) {
    ::close(dir);
    return false;
  }
  const char* data = reinterpret_cast<const char*>(kProbeText);
  size_t done = 0;
  bool ok = true;
  // write may accept fewer bytes than offered, so the loop goes on from the count already written.
  while (done < sizeof(kProbeText)) {
    const ssize_t n = ::write(fd, data + done, sizeof(kProbeText) - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, otherwise the loop could turn forever without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The name is removed only while it still leads to the open file: device and inode must both
  // match, and a link put in its place is compared as itself, not as its target.
  struct stat mine {};
  struct stat there {};
  if (::fstat(fd, &mine) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
    ::unlinkat(dir, name.c_str(), 0);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // probe.
  if (::close(fd) != 0) ok = false;
  ::close(dir);
  return ok;
}

}  // namespace

// TRIM may set the answer either way; the two later checks can only turn it to false. With no
// answers at all the disk stays solid-state. A handle without read and write access skips the
// rotation check, so a disk with TRIM, no seek penalty and a rate of 7200 is then still
// solid-state.
bool IsSolidStateDevice(const PhysicalDriveHandle& drive) {
  bool solid = true;
  if (auto trim = TrimEnabled(drive)) solid = *trim;
  if (auto seek = IncursSeekPenalty(drive); seek && *seek) solid = false;
  // Rates 0 (not reported) and 1 (non-rotating) are not speeds and leave the answer alone.
  if (auto rate = AtaRotationRate(drive); rate && *rate >= 2) solid = false;
  return solid;
}

std::u16string GetPhysicalDriveOfVolume(std::u16string_view path) {
  auto number = DiskNumberOfPath(path);
  if (!number) return {};
  const std::string name = fmt::format("\\\\.\\PhysicalDrive{}", *number);
  // The name is pure ASCII, so widening it byte by byte is exact.
  return std::u16string(name.begin(), name.end());
}

// Stricter than IsSolidStateDevice: missing answers mean false. The handle claims read and write
// access so that the rotation rate is available.
bool IsSsdVolume(std::u16string_view path) {
  auto number = DiskNumberOfPath(path);
  if (!number) return false;
  auto drive = OpenPhysicalDrive(*number, /*read_write=*/true);
  if (!drive) return false;
  const auto trim = TrimEnabled(*drive);
  const auto seek = IncursSeekPenalty(*drive);
  const bool trim_on = trim && *trim;
  const bool no_seek = seek && !*seek;
  // A present rate overrules the other two answers, even when it is 0; without one, TRIM and the
  // absence of a seek penalty must both be confirmed.
  if (auto rate = AtaRotationRate(*drive)) return *rate == 1;
  return trim_on && no_seek;
}

bool IsUsbPhysicalDrive(std::u16string_view path) {
  auto number = DiskNumberOfPath(path);
  if (!number) return false;
  auto drive = OpenPhysicalDrive(*number, /*read_write=*/false);
  return drive && drive->disk.bus_type == platform::disks::kBusUsb;
}

bool IsSystemDrive(std::u16string_view path) {
  const std::u16string windows = platform::disks::WindowsDirectory();
  if (path.empty() || windows.empty()) return false;
  return WideUpper(windows[0]) == WideUpper(path[0]);
}

std::optional<std::u16string> GetVolumeFileSystem(char16_t letter) {
  auto volume = OpenVolume(letter);
  if (!volume) return std::nullopt;
  return volume->file_system;
}

// Lower-case letters are refused here, although GetVolumeFileSystem accepts them.
bool IsNtfsOrRefs(char16_t letter) {
  if (letter < u'A' || letter > u'Z') return false;
  auto name = GetVolumeFileSystem(letter);
  if (!name) return false;
  auto ascii_equal = [](std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) {
             // Folds A to Z alone, so the comparison does not depend on the locale.
             auto low = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
             return low(x) == low(y);
           });
  };
  return ascii_equal(*name, u"NTFS") || ascii_equal(*name, u"ReFS");
}

uint32_t GetVolumeBusType(char16_t letter) {
  auto volume = OpenVolume(letter);
  if (!volume || !volume->disk) return platform::disks::kBusUnknown;
  return volume->disk->bus_type;
}

// A volume that spans several disks has an unknown bus and therefore counts as not USB.
bool IsUsbVolume(char16_t letter) { return GetVolumeBusType(letter) == platform::disks::kBusUsb; }

bool IsDriveWritable(char16_t letter) {
  const std::u16string root = std::u16string(1, letter) + u":\\";
  auto volume = OpenVolume(letter);
  // Checked before the probe, so nothing is written to a volume reported as read-only.
  if (!volume || volume->read_only) return false;
  auto host = platform::fs::ToHostPath(root);
  if (!host) return false;
  return WriteProbe(*host);
}

std::vector<DiskInfo> GetDiskList(uint64_t required_bytes) {
  std::vector<DiskInfo> out;
  for (char16_t letter : platform::disks::LogicalDrives()) {
    const std::u16string root = std::u16string(1, letter) + u":/";
    auto volume = OpenVolume(letter);
    // IsFixed is false for an empty result, so volume may be dereferenced below.
    if (!IsFixed(volume)) continue;
    if (!IsNtfsOrRefs(letter)) continue;
    if (!volume->space) continue;
    DiskInfo info;
    info.root = root;
    info.total = volume->space->total_bytes;
    info.free = volume->space->free_bytes;
    info.system = IsSystemDrive(root);
    info.ssd = IsSsdVolume(root);
    info.usb = IsUsbPhysicalDrive(root);
    info.enough = info.free >= required_bytes;
    out.push_back(std::move(info));
  }
  return out;
}

// Volumes without a single disk number are left out, since they cannot be grouped.
PhysicalDiskMap::PhysicalDiskMap() {
  for (char16_t letter : platform::disks::LogicalDrives()) {
    auto volume = OpenVolume(letter);
    if (!IsFixed(volume) || !volume->disk) continue;
    const uint64_t number = volume->disk->number;
    auto it = std::find_if(disks_.begin(), disks_.end(), [&](const auto& d) { return d.first == number; });
    // insert may move the stored entries, so its returned iterator replaces the old one.
    if (it == disks_.end()) it = disks_.insert(disks_.end(), {number, {}});
    it->second.push_back(letter);
  }
}

std::optional<std::pair<char16_t, uint64_t>> PhysicalDiskMap::GetLargestSsdVolume() {
  std::optional<std::pair<char16_t, uint64_t>> best;
  for (const auto& [number, letters] : disks_) {
    auto drive = OpenPhysicalDrive(number, /*read_write=*/false);
    if (!drive || !IsSolidStateDevice(*drive)) continue;
    // Letters are gathered before the space check, so volumes with less than 1 GiB free are listed
    // too.
    ssd_letters_.insert(ssd_letters_.end(), letters.begin(), letters.end());
    std::optional<std::pair<char16_t, uint64_t>> disk_best;
    for (char16_t letter : letters) {
      auto volume = OpenVolume(letter);
      if (!volume || !volume->space) continue;
      // The shift drops the fraction: 50.5 GiB counts as 50 and ties with an exact 50, and the
      // strict comparisons then keep the volume met first.
      const uint64_t gib = volume->space->free_bytes >> 30;
      if (gib > 0 && (!disk_best || gib > disk_best->second)) disk_best = {letter, gib};
    }
    if (disk_best && (!best || disk_best->second > best->second)) best = disk_best;
  }
  return best;
}

void PhysicalDiskMap::ClassifyVolumes() {
  if (classified_) return;
  // Repeating the loop would append every volume a second time.
  classified_ = true;
  for (const auto& [number, letters] : disks_) {
    auto drive = OpenPhysicalDrive(number, /*read_write=*/false);
    if (!drive) continue;
    AddVolume(number, IsSolidStateDevice(*drive));
  }
}

// A disk number that the map does not hold adds nothing.
void PhysicalDiskMap::AddVolume(uint64_t disk_number, bool solid_state) {
  auto it = std::find_if(disks_.begin(), disks_.end(), [&](const auto& d) { return d.first == disk_number; });
  if (it == disks_.end()) return;
  for (char16_t letter : it->second) {
    if (IsUsbVolume(letter)) continue;
    if (!IsNtfsOrRefs(letter)) continue;
    auto volume = OpenVolume(letter);
    if (!volume || !volume->space) continue;
    const uint64_t free = volume->space->free_bytes;
    // 0xFFFFF is one byte less than 1 MiB, so a listed volume has at least 1 after the shift.
    if (free <= 0xFFFFF) continue;
    (solid_state ? ssd_volumes_ : other_volumes_).push_back({letter, free >> 20});
  }
}

// Both lists are sorted first, so the first volume that passes a rule is also the one with the
// most space among those that pass. With C solid-state at 10240 MiB and D rotating at 51200, rules
// 1 and 2 find no roomy volume and rule 3 takes D.
DriveChoice ChooseDrive(std::vector<VolumeSpace>& ssd_volumes, std::vector<VolumeSpace>& other_volumes) {
  if (ssd_volumes.empty() && other_volumes.empty()) return DriveChoice{};
  auto by_free = [](const VolumeSpace& a, const VolumeSpace& b) { return a.free > b.free; };
  std::stable_sort(ssd_volumes.begin(), ssd_volumes.end(), by_free);
  std::stable_sort(other_volumes.begin(), other_volumes.end(), by_free);
  struct Rule {
    int32_t list;
    bool roomy;
    bool drive_c;
  };
  // The position plus one is reported as the strategy, so reordering rows changes both the
  // preference and the reported numbers. The last four rows repeat the first four without the
  // space demand.
  static constexpr Rule kRules[] = {{1, true, false},  {1, true, true},  {2, true, false},  {2, true, true},
                                    {1, false, false}, {1, false, true}, {2, false, false}, {2, false, true}};
  for (size_t i = 0; i < std::size(kRules); ++i) {
    const Rule& rule = kRules[i];
    const auto& list = rule.list == 1 ? ssd_volumes : other_volumes;
    for (const VolumeSpace& v : list) {
      if (rule.roomy && v.free < kRoomyMib) continue;
      if ((v.letter == u'C') != rule.drive_c) continue;
      return DriveChoice{v.letter, static_cast<int32_t>(i + 1), v.free, rule.list};
    }
  }
  // Rules 5 to 8 together accept any volume, so a non-empty list has already returned above.
  return DriveChoice{};
}

namespace {

// The classified volume lists of a fresh map, sorted as ChooseDrive leaves
// them, and the choice made from them.
struct Classified {
  std::vector<VolumeSpace> ssd;
  std::vector<VolumeSpace> other;
  DriveChoice best;
};

Classified ClassifyAndChoose() {
  PhysicalDiskMap map;
  map.ClassifyVolumes();
  // The lists are copied because ChooseDrive sorts them in place and the map hands out const
  // references.
  Classified c{map.ssd_volumes(), map.other_volumes(), {}};
  c.best = ChooseDrive(c.ssd, c.other);
  return c;
}

}  // namespace

DriveChoice GetBestDrive() { return ClassifyAndChoose().best; }

// The empty choice also carries the letter C, so a caller must look at strategy 0, not at the
// letter, to see that nothing was found.
std::pair<DriveChoice, DriveChoice> FindDriveInfo(char16_t letter) {
  Classified c = ClassifyAndChoose();
  for (const auto& [list, volumes] : {std::pair{1, &c.ssd}, std::pair{2, &c.other}}) {
    for (const VolumeSpace& v : *volumes) {
      if (v.letter == letter) return {c.best, DriveChoice{letter, 10, v.free, list}};
    }
  }
  return {c.best, DriveChoice{}};
}

std::pair<uint64_t, char16_t> PickLargestFreeDrive() {
  std::pair<uint64_t, char16_t> best{0, u'C'};
  for (char16_t letter : platform::disks::LogicalDrives()) {
    if (letter < u'C' || letter > u'Z') continue;
    auto volume = OpenVolume(letter);
    if (!IsFixed(volume)) continue;
    if (!IsNtfsOrRefs(letter)) continue;
    if (IsUsbVolume(letter)) continue;
    // Comes after the other filters, so drives they reject are never written to.
    if (!IsDriveWritable(letter)) continue;
    auto space = OpenVolume(letter);  // after the probe, as the caller will find it
    if (!space || !space->space) continue;
    const uint64_t free = space->space->free_bytes;
    // With >= a candidate that has 0 bytes free still replaces the starting letter C.
    if (free >= best.first) best = {free, letter};
  }
  return best;
}

}  // namespace base
