/*
 * Answers what a drive letter, a physical disk or a path looks like, by combining the host's own
 * facts with those a machine JSON pins. Drive finds the letter's host folder, fills in real facts
 * from statvfs, mountinfo and sysfs, and then lays the pinned entry over them, so a pin beats what
 * was read. PhysicalDisk goes through the drives first, so that it sees the same pins, and falls
 * back to the sorted list of block devices. SpaceAt takes a shorter path of its own and honours
 * only the pinned free space. Facts that cannot be read stay unset.
 */
#include "platform/system/disks.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"

namespace platform::disks {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Only ASCII letters change; any other character passes through, and Drive's range check then
// refuses it.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// First line of a small sysfs or proc file.
std::optional<std::string> ReadLine(const stdfs::path& p) {
  std::ifstream f(p);
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  return line;
}

// Accepts a line of digits alone: a sign, a space or an empty line gives no number.
std::optional<uint64_t> ReadNumber(const stdfs::path& p) {
  auto line = ReadLine(p);
  if (!line || line->empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : *line) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before the multiplication, so that v * 10 + 9 still fits. The limit is
    // 1844674407370955160; the few largest 64-bit values, from 18446744073709551610 up, are
    // therefore refused too.
    if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// ---- mounts ---------------------------------------------------------------

struct Mount {
  unsigned major = 0;
  unsigned minor = 0;
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// Undoes the octal escapes of mountinfo ("\040" for a space).
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within one byte ("\377" is 255). "\040" gives 0 *
    // 64 + 4 * 8 + 0 = 32, a space. A backslash without three such digits after it is copied as it
    // stands.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<Mount> ReadMounts() {
  std::vector<Mount> out;
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    std::string field;
    while (in >> field) fields.push_back(field);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields varies, so type and source are found from the lone "-" and not
    // by a fixed index. Six fields guarantee the mount point at index 4, and three from the dash
    // on guarantee the type and the source. Splitting at spaces works because mountinfo escapes
    // those inside names, which is why Unescape runs only afterwards.
    if (fields.size() < 6 || dash == fields.end() || std::distance(dash, fields.end()) < 3) continue;
    Mount m;
    if (std::sscanf(fields[2].c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    m.mount_point = Unescape(fields[4]);
    m.fs_type = *(dash + 1);
    m.source = Unescape(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

bool IsUnder(const std::string& path, const std::string& mount_point) {
  // The root needs its own case: the test below wants a "/" right after the mount point, and in
  // "/home" an "h" stands there. That same test keeps "/mnt/data" from claiming "/mnt/database".
  if (mount_point == "/") return true;
  return path.compare(0, mount_point.size(), mount_point) == 0 &&
         (path.size() == mount_point.size() || path[mount_point.size()] == '/');
}

// The mount that holds a canonical host path: the deepest mount point above
// it; of mounts stacked on one point the last mounted.
std::optional<Mount> MountOf(const std::string& path) {
  std::optional<Mount> best;
  for (auto& m : ReadMounts()) {
    if (!IsUnder(path, m.mount_point)) continue;
    if (!best || m.mount_point.size() >= best->mount_point.size()) best = std::move(m);
  }
  return best;
}

// ---- block devices --------------------------------------------------------

bool IsNetworkFs(const std::string& t) {
  static const char* const kTypes[] = {"nfs",  "nfs4",      "cifs",       "smb3", "smbfs", "ncpfs",      "afs",
                                       "ceph", "glusterfs", "fuse.sshfs", "9p",   "davfs", "fuse.rclone"};
  return std::any_of(std::begin(kTypes), std::end(kTypes), [&](const char* k) { return t == k; });
}

// The whole disks beneath a block device (its sysfs folder): a partition
// leads to its disk, a mapper or RAID device to the disks of its members.
void CollectDisks(const stdfs::path& dev_dir, int depth, std::vector<std::string>* out) {
  std::error_code ec;
  stdfs::path dir = stdfs::canonical(dev_dir, ec);
  // The depth limit ends the recursion even if devices should refer to one another in a circle.
  if (ec || depth > 8) return;
  // In the resolved sysfs tree a partition's folder lies inside its disk's folder, so the parent
  // is the disk. This needs the canonical path, since a path through a link has another parent.
  if (stdfs::exists(dir / "partition", ec)) dir = dir.parent_path();
  std::vector<std::string> slaves;
  // A missing "slaves" folder only sets ec and yields no entries, so the device counts as a whole
  // disk.
  for (const auto& e : stdfs::directory_iterator(dir / "slaves", ec)) slaves.push_back(e.path().filename());
  if (slaves.empty()) {
    const std::string name = dir.filename();
    // Members on the same disk count once: an array over sda1 and sda2 gives just "sda", while one
    // over sda1 and sdb1 gives two names.
    if (std::find(out->begin(), out->end(), name) == out->end()) out->push_back(name);
    return;
  }
  for (const auto& s : slaves) CollectDisks(stdfs::path("/sys/class/block") / s, depth + 1, out);
}

// A disk's number is its index in this list, so RealDisk and PhysicalDisk must both use it.
// Directory order is unspecified, hence the sort; it goes by text, which puts "loop10" before
// "loop2". Numbers can shift when a device comes or goes.
std::vector<std::string> SortedBlockDevices() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator("/sys/block", ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Expects the resolved sysfs path. The order of the rules matters because one path can match
// several: a SATA disk's path holds both "/ata1" and "/host0" and must not end as SCSI, so "/host"
// comes last.
uint32_t BusOfDevicePath(const std::string& p) {
  struct Rule {
    const char* part;
    uint32_t bus;
  };
  // The first match wins: a USB bridge may carry an ATA or SCSI disk.
  static const Rule kRules[] = {{"/usb", kBusUsb},        {"/nvme", kBusNvme},
                                {"/mmc", kBusSd},         {"/ata", kBusSata},
                                {"/virtio", kBusVirtual}, {"/devices/virtual/", kBusFileBackedVirtual},
                                {"/host", kBusScsi}};
  for (const auto& r : kRules) {
    if (p.find(r.part) != std::string::npos) return r.bus;
  }
  return kBusUnknown;
}

// Keeps "not known" (no value) apart from a flag that reads 0.
std::optional<bool> ReadFlag(const stdfs::path& p) {
  auto v = ReadNumber(p);
  if (!v) return std::nullopt;
  return *v != 0;
}

std::optional<DiskFacts> RealDisk(const std::string& name) {
  const stdfs::path dir = stdfs::path("/sys/block") / name;
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(dir, ec);
  if (ec) return std::nullopt;
  const auto names = SortedBlockDevices();
  const auto it = std::find(names.begin(), names.end(), name);
  // Partitions have no entry of their own in /sys/block, so only whole disks get past here.
  if (it == names.end()) return std::nullopt;
  DiskFacts d;
  d.number = static_cast<uint32_t>(it - names.begin());
  d.device = name;
  d.rotational = ReadFlag(dir / "queue" / "rotational");
  // Zero means that the device takes no discards; when the file cannot be read, trim stays unset
  // instead of false.
  if (auto max = ReadNumber(dir / "queue" / "discard_max_bytes")) d.trim = *max > 0;
  d.removable = ReadFlag(dir / "removable").value_or(false);
  // The entry in /sys/block is a link whose own path names no bus, so the resolved path is the one
  // examined.
  d.bus_type = BusOfDevicePath(real.string());
  return d;
}

// ---- pinned facts ---------------------------------------------------------

const json* PinnedEntry(const json& facts, char16_t letter) {
  // The result points into facts, so the caller must keep that document alive while using it;
  // Drive and SpaceAt hold it in a local. Letter must already be upper case, while the key may be
  // in either case.
  const auto drives = facts.find("drives");
  if (drives == facts.end() || !drives->is_object()) return nullptr;
  for (const auto& [key, value] : drives->items()) {
    if (key.size() == 1 && Upper(static_cast<char16_t>(key[0])) == letter && value.is_object()) return &value;
  }
  return nullptr;
}

std::optional<bool> PinnedBool(const json& e, const char* key) {
  const auto it = e.find(key);
  if (it == e.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A value that is negative, fractional, not a number or above max counts as not pinned, so the
// real fact stays. The signed case is for numbers stored from a signed integer, which the library
// does not mark as unsigned.
std::optional<uint64_t> PinnedUnsigned(const json& e, const char* key, uint64_t max) {
  const auto it = e.find(key);
  if (it == e.end() || (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<int64_t>() >= 0))) {
    return std::nullopt;
  }
  const uint64_t v = it->get<uint64_t>();
  if (v > max) return std::nullopt;
  return v;
}

// An explicit null differs from an absent key: null erases the real fact, while absence leaves it
// alone.
bool PinnedNull(const json& e, const char* key) {
  const auto it = e.find(key);
  return it != e.end() && it->is_null();
}

std::optional<DriveType> ParseType(const std::string& s) {
  static const std::pair<const char*, DriveType> kTypes[] = {
      {"unknown", DriveType::kUnknown}, {"removable", DriveType::kRemovable}, {"fixed", DriveType::kFixed},
      {"remote", DriveType::kRemote},   {"cdrom", DriveType::kCdRom},         {"ramdisk", DriveType::kRamDisk}};
  for (const auto& [name, type] : kTypes) {
    if (s == name) return type;
  }
  return std::nullopt;
}

// Any of these keys in a drive entry is enough to give the drive a disk, even without a "disk"
// number.
constexpr const char* kDiskKeys[] = {"ssd", "rotational", "trim", "rotation_rate", "removable", "usb", "bus_type"};

// Applies the disk facts a drive entry pins.
void PinDisk(const json& e, char16_t letter, std::optional<DiskFacts>* disk) {
  const bool pins_disk =
      std::any_of(std::begin(kDiskKeys), std::end(kDiskKeys), [&](const char* k) { return e.contains(k); });
  // A null disk wins over the other disk keys, which are then ignored.
  if (PinnedNull(e, "disk")) {
    disk->reset();
    return;
  }
  // A number equal to the real disk's keeps its facts, and the keys below adjust them. Without a
  // usable number, any disk key starts a blank disk, replacing even a real one, numbered 100 plus
  // the letter's place: 102 for C, 103 for D.
  const auto number = PinnedUnsigned(e, "disk", std::numeric_limits<uint32_t>::max());
  if (number) {
    if (!*disk || (*disk)->number != *number) {
      // A disk of the test's own: nothing real carries over.
      *disk = DiskFacts{};
      (*disk)->number = static_cast<uint32_t>(*number);
    }
  } else if (pins_disk) {
    *disk = DiskFacts{};
    (*disk)->number = 100u + static_cast<uint32_t>(letter - u'A');
  }
  if (!*disk) return;
  DiskFacts& d = **disk;
  // "ssd" sets two facts at once and must come before the single keys, which can then correct it:
  // ssd true with trim false gives a disk that does not rotate and has no trim.
  if (auto ssd = PinnedBool(e, "ssd")) {
    d.rotational = !*ssd;
    d.trim = *ssd;
  }
  if (PinnedNull(e, "rotational")) d.rotational.reset();
  if (auto v = PinnedBool(e, "rotational")) d.rotational = *v;
  if (PinnedNull(e, "trim")) d.trim.reset();
  if (auto v = PinnedBool(e, "trim")) d.trim = *v;
  if (auto v = PinnedUnsigned(e, "rotation_rate", 0xFFFF)) d.rotation_rate = static_cast<uint16_t>(*v);
  if (auto v = PinnedBool(e, "removable")) d.removable = *v;
  // False only takes away a USB bus and leaves any other bus as it is. A pinned "bus_type" is
  // applied afterwards and so has the last word.
  if (auto v = PinnedBool(e, "usb")) d.bus_type = *v ? kBusUsb : (d.bus_type == kBusUsb ? kBusUnknown : d.bus_type);
  if (auto v = PinnedUnsigned(e, "bus_type", std::numeric_limits<uint32_t>::max())) {
    d.bus_type = static_cast<uint32_t>(*v);
  }
}

// Runs after ReadReal, which has already chosen the type from the real disk. Pinning "removable"
// therefore changes the disk but not the drive's type; that takes "type", and an unknown type name
// is ignored.
void Pin(const json& e, DriveFacts* f) {
  if (auto it = e.find("type"); it != e.end() && it->is_string()) {
    if (auto t = ParseType(it->get<std::string>())) f->type = *t;
  }
  const auto total = PinnedUnsigned(e, "total_bytes", std::numeric_limits<uint64_t>::max());
  const auto free = PinnedUnsigned(e, "free_bytes", std::numeric_limits<uint64_t>::max());
  // Total and free form one value, so a null for either drops both.
  if (PinnedNull(e, "total_bytes") || PinnedNull(e, "free_bytes")) {
    f->space.reset();
  } else if (total || free) {
    Space s = f->space.value_or(Space{});
    if (total) s.total_bytes = *total;
    if (free) s.free_bytes = *free;
    // With only free pinned, the total is raised where needed so that free never exceeds it: a
    // real total of 100 with 150 pinned free becomes 150.
    if (!total) s.total_bytes = std::max(s.total_bytes, s.free_bytes);
    f->space = s;
  }
  if (PinnedNull(e, "file_system")) f->file_system.reset();
  if (auto it = e.find("file_system"); it != e.end() && it->is_string()) {
    const std::string name = it->get<std::string>();
    // A longer name is ignored and the one read from the host stays.
    if (name.size() <= 64) f->file_system = std::u16string(name.begin(), name.end());
  }
  if (auto v = PinnedBool(e, "read_only")) f->read_only = *v;
  PinDisk(e, f->letter, &f->disk);
}

// ---- real facts -----------------------------------------------------------

void ReadReal(DriveFacts* f) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(f->host_folder, ec);
  if (ec) return;
  struct statvfs vfs {};
  if (statvfs(real.c_str(), &vfs) == 0) {
    // f_bavail is what users without privileges may still use, less than all free blocks where
    // some are reserved. Both counts are in units of f_frsize.
    f->space =
        Space{static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize, static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize};
    f->read_only = (vfs.f_flag & ST_RDONLY) != 0;
  }
  const auto mount = MountOf(real.string());
  if (mount) {
    f->host_fs_type = mount->fs_type;
    f->file_system = WindowsFileSystemName(mount->fs_type);
    dev_t dev = makedev(mount->major, mount->minor);
    // Some file systems, btrfs among them, report an anonymous device with major 0 although a
    // block device lies beneath. The source path then leads to the real device number; if it does
    // not, 0:0 makes the disk lookup below be skipped.
    if (mount->major == 0 && mount->source.rfind("/dev/", 0) == 0) {
      struct stat st {};
      dev = (stat(mount->source.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) ? st.st_rdev : makedev(0, 0);
    }
    if (major(dev) != 0) {
      std::vector<std::string> disks;
      CollectDisks(stdfs::path("/sys/dev/block") / (std::to_string(major(dev)) + ":" + std::to_string(minor(dev))), 0,
                   &disks);
      // A volume spread over several disks gets no disk, since no single one describes it.
      if (disks.size() == 1) f->disk = RealDisk(disks.front());
    }
  }
  // The first match decides, so an optical disc in a removable drive is still a CD-ROM. A drive
  // whose mount or disk is unknown ends as fixed.
  if (f->letter == u'Z') {
    f->type = DriveType::kRemote;  // the host's own root is never an install target
  } else if (mount && IsNetworkFs(mount->fs_type)) {
    f->type = DriveType::kRemote;
  } else if (mount && (mount->fs_type == "iso9660" || mount->fs_type == "udf")) {
    f->type = DriveType::kCdRom;
  } else if (f->disk && f->disk->removable) {
    f->type = DriveType::kRemovable;
  } else {
    f->type = DriveType::kFixed;
  }
}

}  // namespace

// The match is exact, and a type not listed, such as "nfs", gives no name, so the drive's file
// system stays unset unless pinned.
std::optional<std::u16string> WindowsFileSystemName(std::string_view t) {
  struct Row {
    const char* host;
    const char16_t* windows;
  };
  // Native Linux volumes take large files, links and permissions as NTFS
  // does, so they report NTFS, as a Wine prefix does.
  static const Row kNames[] = {
      {"ntfs", u"NTFS"},     {"ntfs3", u"NTFS"},    {"ext2", u"NTFS"},   {"ext3", u"NTFS"},    {"ext4", u"NTFS"},
      {"xfs", u"NTFS"},      {"btrfs", u"NTFS"},    {"f2fs", u"NTFS"},   {"zfs", u"NTFS"},     {"jfs", u"NTFS"},
      {"reiserfs", u"NTFS"}, {"bcachefs", u"NTFS"}, {"nilfs2", u"NTFS"}, {"overlay", u"NTFS"}, {"tmpfs", u"NTFS"},
      {"vfat", u"FAT32"},    {"msdos", u"FAT"},     {"exfat", u"exFAT"}, {"iso9660", u"CDFS"}, {"udf", u"UDF"},
  };
  for (const auto& r : kNames) {
    if (t == r.host) return std::u16string(r.windows);
  }
  return std::nullopt;
}

std::optional<DriveFacts> Drive(char16_t letter) {
  letter = Upper(letter);
  if (letter < u'A' || letter > u'Z') return std::nullopt;
  if (letter == u'C') root::EnsureLayout();
  auto folder = fs::DriveHostFolder(letter);
  if (!folder) return std::nullopt;
  struct stat st {};
  // stat follows links, so a drive's folder may be a link to a folder; a dangling link or a plain
  // file means no such drive.
  if (stat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  DriveFacts f;
  f.letter = letter;
  f.host_folder = *folder;
  // The order matters: pins overwrite what was read, and some build on it, such as a lone
  // free_bytes on the real total.
  ReadReal(&f);
  const json facts = machine::Facts();
  if (const json* e = PinnedEntry(facts, letter)) Pin(*e, &f);
  return f;
}

// Applies the same folder test as Drive, so a listed letter has a drive unless its folder changes
// in between.
std::vector<char16_t> LogicalDrives() {
  std::vector<char16_t> out;
  root::EnsureLayout();
  for (char16_t l : fs::DriveLetters()) {
    auto folder = fs::DriveHostFolder(l);
    struct stat st {};
    if (folder && stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(l);
  }
  return out;
}

std::optional<DiskFacts> PhysicalDisk(uint32_t number) {
  // The drives come first so that pinned disks are found, including numbers such as 102 that no
  // block device has. When several drives share a number, the first letter's facts are returned.
  for (char16_t l : LogicalDrives()) {
    auto f = Drive(l);
    if (f && f->disk && f->disk->number == number) return f->disk;
  }
  const auto names = SortedBlockDevices();
  if (number >= names.size()) return std::nullopt;
  return RealDisk(names[number]);
}

std::u16string WindowsDirectory() { return u"C:\\Windows"; }

std::optional<VolumeSpace> SpaceAt(std::u16string_view win_path) {
  const std::optional<std::filesystem::path> host = fs::ToHostPath(win_path);
  if (!host) return std::nullopt;
  // The path need not exist yet, as with a folder still to be created: the loop climbs to the
  // nearest existing folder, whose file system would hold it. It stops at the root, which has no
  // relative part left.
  std::filesystem::path at = *host;
  std::error_code ec;
  while (!std::filesystem::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs vfs {};
  struct stat st {};
  if (statvfs(at.c_str(), &vfs) != 0 || ::stat(at.c_str(), &st) != 0) return std::nullopt;
  // The device number goes along with the free space, so paths on one file system can be
  // recognised as sharing it.
  VolumeSpace space{static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize, static_cast<uint64_t>(st.st_dev)};
  // A drive that pins its free space answers it for the folders on its own
  // file system, as Drive() does for its root; a file system mounted below
  // the drive's folder answers its real space.
  const std::u16string_view name = win_path.size() >= 2 && win_path[1] == u':' ? win_path.substr(0, 1) : u"";
  // A path without a drive letter has no pins and gets the real space. The document is kept in a
  // local because pinned points into it.
  const json facts = name.empty() ? json() : machine::Facts();
  const json* pinned = name.empty() ? nullptr : PinnedEntry(facts, Upper(name[0]));
  struct stat drive {};
  const std::optional<stdfs::path> folder = pinned ? fs::DriveHostFolder(Upper(name[0])) : std::optional<stdfs::path>();
  if (folder && ::stat(folder->c_str(), &drive) == 0 && drive.st_dev == st.st_dev) {
    // A null here means no answer at all, even though the real space was read. Only this key
    // counts: a null "total_bytes", which makes Drive drop its space, changes nothing here.
    if (PinnedNull(*pinned, "free_bytes")) return std::nullopt;
    if (const auto free = PinnedUnsigned(*pinned, "free_bytes", std::numeric_limits<uint64_t>::max())) {
      space.free_bytes = *free;
    }
  }
  return space;
}

}  // namespace platform::disks
