/*
 * Runs the drive functions on machines described in JSON. Volume, Ssd, Hdd and With build the
 * facts of one drive, Lay creates the drive folders and writes the facts into a ScopedRoot, and
 * the functions under test then answer from them. Table cases that need a machine create a
 * ScopedRoot of their own, so no drive of an earlier case remains. ChooseDrive is tested on plain
 * lists without a machine, and one test leaves the drives unpinned to read the real facts behind
 * C:.
 */
#include "common/base/disk_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testing/scoped_root.h"

namespace base {
namespace {

using nlohmann::json;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;
namespace stdfs = std::filesystem;

// The 64-bit operand matters: products such as 4000 * kGiB do not fit in 32 bits.
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// A fixed NTFS volume on a pinned disk.
json Volume(int disk, bool ssd, uint64_t free_bytes) {
  // The total is at least 4000 GiB and grows with the free space, so a case never pins more free
  // bytes than the volume holds.
  return {{"type", "fixed"}, {"file_system", "NTFS"},    {"disk", disk},
          {"ssd", ssd},      {"free_bytes", free_bytes}, {"total_bytes", std::max(free_bytes, 4000 * kGiB)}};
}
// Free space is given in MiB, the unit of VolumeSpace, so a case can use the same number for the
// drive and for the expected choice.
json Ssd(int disk, uint64_t free_mib) { return Volume(disk, true, free_mib * kMiB); }
json Hdd(int disk, uint64_t free_mib) { return Volume(disk, false, free_mib * kMiB); }
// update overwrites keys that base already has. A null value stays in the object as null instead
// of removing the key, and cases use that for a fact that cannot be read.
json With(json base, const json& more) {
  base.update(more);
  return base;
}

// Pins the drives and makes their folders, so the machine has them.
void Lay(const ScopedRoot& root, const json& drives) {
  for (const auto& [letter, facts] : drives.items()) {
    // Adding 32 turns an ASCII capital into its small letter, so D gets the folder drive_d. C is
    // left out because the root provides that folder itself, as drive_c().
    if (letter != "C") stdfs::create_directories(root.path() / ("drive_" + std::string(1, letter[0] + 32)));
  }
  root.WriteMachineJson({{"drives", drives}});
}

std::string Describe(const DriveChoice& c) {
  return std::string(1, static_cast<char>(c.letter)) + " rule " + std::to_string(c.strategy) + " free " +
         std::to_string(c.free) + " list " + std::to_string(c.list);
}

}  // namespace

// GoogleTest finds this printer through the namespace of DriveChoice. Inside the unnamed namespace
// it would not be found, which is why that namespace is closed before it and opened again after
// it.
void PrintTo(const DriveChoice& c, std::ostream* os) { *os << Describe(c); }

namespace {

// Each wanted choice lists letter, rule, free MiB and list. For D solid-state with 20479 and E
// rotating with 30000, rules 1 and 2 reject D by one MiB and rule 3 takes E; with 20480, rule 1
// would already have taken D.
TEST(ChooseDrive, RuleTable) {
  using V = std::vector<VolumeSpace>;
  struct {
    const char* what;
    V ssd, other;
    DriveChoice want;
  } cases[] = {
      {"nothing", {}, {}, {u'C', 0, 0, 0}},
      {"only C, solid-state, 30 GiB", {{u'C', 30720}}, {}, {u'C', 2, 30720, 1}},
      {"D before C when both are roomy", {{u'C', 102400}, {u'D', 25600}}, {}, {u'D', 1, 25600, 1}},
      {"roomy rotating D before cramped C", {{u'C', 10240}}, {{u'D', 51200}}, {u'D', 3, 51200, 2}},
      {"not C although C has more", {}, {{u'C', 15360}, {u'D', 10240}}, {u'D', 7, 10240, 2}},
      {"exactly 20480 MiB is roomy", {{u'D', 20480}}, {{u'E', 30000}}, {u'D', 1, 20480, 1}},
      {"20479 MiB is not", {{u'D', 20479}}, {{u'E', 30000}}, {u'E', 3, 30000, 2}},
      {"roomy C on a rotating disk", {{u'D', 100}}, {{u'C', 20480}}, {u'C', 4, 20480, 2}},
      {"solid-state before a letter other than C", {{u'C', 100}}, {{u'D', 500}}, {u'C', 6, 100, 1}},
      {"solid-state D before C", {{u'C', 900}, {u'D', 50}}, {}, {u'D', 5, 50, 1}},
      {"more free space among equals", {{u'D', 100}, {u'E', 300}}, {}, {u'E', 5, 300, 1}},
      {"rotating C last", {}, {{u'C', 100}}, {u'C', 8, 100, 2}},
      {"the letter test is exact", {{u'c', 30000}, {u'D', 25000}}, {}, {u'c', 1, 30000, 1}},
      {"ties keep their order", {{u'E', 500}, {u'D', 500}}, {}, {u'E', 5, 500, 1}},
  };
  // The cases are not const because ChooseDrive sorts the lists it is given. The second call in
  // the failure message sees sorted lists and makes the same choice.
  for (auto& c : cases) {
    EXPECT_EQ(ChooseDrive(c.ssd, c.other), c.want) << c.what << ": got " << Describe(ChooseDrive(c.ssd, c.other));
  }
  V ssd{{u'D', 1}, {u'E', 3}, {u'F', 1}, {u'G', 2}};
  V other{{u'H', 5}, {u'I', 9}};
  ChooseDrive(ssd, other);
  // D and F tie at 1 and keep their input order behind E and G.
  EXPECT_EQ(ssd, (V{{u'E', 3}, {u'G', 2}, {u'D', 1}, {u'F', 1}}));  // sorted in place, stable
  EXPECT_EQ(other, (V{{u'I', 9}, {u'H', 5}}));
}

// Takes the same rules through the whole chain, from pinned facts over the disk map to the choice.
// The case one byte under 20480 MiB shows the rounding: the shift to MiB gives 20479, so D is not
// roomy and rule 4 takes the rotating C with 30000.
TEST(GetBestDrive, PinnedMachines) {
  struct {
    const char* what;
    json drives;
    DriveChoice want;
  } cases[] = {
      {"only C, solid-state, 30 GiB", {{"C", Ssd(0, 30720)}}, {u'C', 2, 30720, 1}},
      {"two solid-state volumes", {{"C", Ssd(0, 102400)}, {"D", Ssd(1, 25600)}}, {u'D', 1, 25600, 1}},
      {"SSD and HDD", {{"C", Ssd(0, 10240)}, {"D", Hdd(1, 51200)}}, {u'D', 3, 51200, 2}},
      {"two HDDs", {{"C", Hdd(0, 15360)}, {"D", Hdd(1, 10240)}}, {u'D', 7, 10240, 2}},
      {"D at the boundary", {{"C", Hdd(0, 30000)}, {"D", Hdd(1, 20480)}}, {u'D', 3, 20480, 2}},
      {"D a byte under it", {{"C", Hdd(0, 30000)}, {"D", Volume(1, false, 20480 * kMiB - 1)}}, {u'C', 4, 30000, 2}},
      {"two volumes on one SSD", {{"C", Ssd(0, 1000)}, {"D", Ssd(0, 900)}}, {u'D', 5, 900, 1}},
      {"no NTFS or ReFS volume",
       {{"C", With(Ssd(0, 30720), {{"file_system", "FAT32"}})}, {"D", With(Hdd(1, 90000), {{"file_system", "exFAT"}})}},
       {u'C', 0, 0, 0}},
      {"removable and spanned volumes stay out",
       {{"C", Hdd(0, 100)},
        {"D", With(Ssd(1, 90000), {{"type", "removable"}})},
        {"E", With(Ssd(2, 90000), {{"disk", nullptr}})}},
       {u'C', 8, 100, 2}},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    Lay(root, c.drives);
    const DriveChoice got = GetBestDrive();
    EXPECT_EQ(got, c.want) << c.what << ": got " << Describe(got);
  }
}

TEST(FindDriveInfo, RefusedVolumesAreNotFound) {
  const json base = {{"C", Ssd(0, 30720)}, {"D", Hdd(1, 40960)}};
  // C wins by rule 2 before rule 3 could reach the larger D. Every E below is either left out of
  // the lists or too small to be roomy, so this choice holds for all cases.
  const DriveChoice best{u'C', 2, 30720, 1};
  struct {
    const char* what;
    json e;
    char16_t asked;
    // An empty initializer is the default choice, with letter C and strategy 0, and stands for not
    // found.
    DriveChoice requested;
  } cases[] = {
      {"USB disk", With(Hdd(2, 50000), {{"usb", true}}), u'E', {}},
      {"FAT32", With(Hdd(2, 50000), {{"file_system", "FAT32"}}), u'E', {}},
      {"under 1 MiB free", Volume(2, false, kMiB - 1), u'E', {}},
      {"lower-case letter", Hdd(2, 100), u'e', {}},
      {"rotating E", Hdd(2, 100), u'E', {u'E', 10, 100, 2}},
      {"solid-state E with exactly 1 MiB", Volume(2, true, kMiB), u'E', {u'E', 10, 1, 1}},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    json drives = base;
    drives["E"] = c.e;
    Lay(root, drives);
    const auto [got_best, got_requested] = FindDriveInfo(c.asked);
    EXPECT_EQ(got_best, best) << c.what << ": best " << Describe(got_best);
    EXPECT_EQ(got_requested, c.requested) << c.what << ": requested " << Describe(got_requested);
  }
}

// Drives are described in MiB, while the wanted result is in bytes. In the last case C is rejected
// for its file system and D has 0 bytes free; D is still returned, because an equal amount
// replaces the starting value.
TEST(PickLargestFreeDrive, CandidatesTiesAndReadOnlyRoots) {
  struct {
    const char* what;
    json drives;
    std::pair<uint64_t, char16_t> want;
  } cases[] = {
      {"a later letter wins a tie", {{"C", Hdd(0, 100)}, {"D", Ssd(1, 100)}, {"E", Hdd(2, 100)}}, {100 * kMiB, u'E'}},
      {"largest free wins", {{"C", Hdd(0, 300)}, {"D", Ssd(1, 100)}}, {300 * kMiB, u'C'}},
      {"a read-only root is skipped",
       {{"C", Hdd(0, 10)}, {"D", With(Hdd(1, 500), {{"read_only", true}})}},
       {10 * kMiB, u'C'}},
      {"USB, FAT32 and removable drives are skipped",
       {{"C", Hdd(0, 10)},
        {"D", With(Hdd(1, 500), {{"usb", true}})},
        {"E", With(Hdd(2, 500), {{"file_system", "FAT32"}})},
        {"F", With(Hdd(3, 500), {{"type", "removable"}})},
        {"G", With(Hdd(4, 500), {{"free_bytes", nullptr}})}},
       {10 * kMiB, u'C'}},
      {"no candidate", {{"C", With(Hdd(0, 10), {{"file_system", "FAT32"}})}}, {0, u'C'}},
      {"a first candidate with nothing free",
       {{"C", With(Hdd(0, 10), {{"file_system", "FAT32"}})}, {"D", Hdd(1, 0)}},
       {0, u'D'}},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    Lay(root, c.drives);
    EXPECT_EQ(PickLargestFreeDrive(), c.want) << c.what;
    // C is probed whenever it passes the filters, so its folder must hold no probe file
    // afterwards.
    for (const auto& e : stdfs::directory_iterator(root.drive_c())) {
      EXPECT_EQ(e.path().filename().string().find("nuvarel_temp"), std::string::npos) << c.what;
    }
  }
}

// USB and read-only volumes appear in this list, unlike in PickLargestFreeDrive. E drops out for
// its file system, F for its type and G for its unreadable free space, while "ntfs" and "REFS"
// pass in any case.
TEST(GetDiskList, ListsFixedNtfsAndRefsVolumes) {
  ScopedRoot root;
  Lay(root, {{"C", Ssd(0, 30720)},
             {"D", With(Hdd(1, 10240), {{"usb", true}})},
             {"E", With(Hdd(2, 99999), {{"file_system", "FAT32"}})},
             {"F", With(Hdd(3, 99999), {{"type", "removable"}})},
             {"G", With(Hdd(4, 99999), {{"free_bytes", nullptr}})},
             {"H", With(Hdd(5, 15360), {{"file_system", "ntfs"}, {"total_bytes", 20 * kGiB}})},
             {"I", With(Ssd(6, 15359), {{"file_system", "REFS"}, {"read_only", true}})}});
  const auto list = GetDiskList(15 * kGiB);
  struct Row {
    std::u16string root;
    uint64_t free;
    bool system, ssd, usb, enough;
  };
  const Row want[] = {{u"C:/", 30 * kGiB, true, true, false, true},
                      {u"D:/", 10 * kGiB, false, false, true, false},
                      {u"H:/", 15 * kGiB, false, false, false, true},
                      {u"I:/", 15359 * kMiB, false, true, false, false}};
  // Stops the test on a wrong count, since the loop indexes both lists with the same number.
  ASSERT_EQ(list.size(), std::size(want));
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].root, want[i].root);
    EXPECT_EQ(list[i].free, want[i].free);
    EXPECT_EQ(list[i].system, want[i].system);
    EXPECT_EQ(list[i].ssd, want[i].ssd);
    EXPECT_EQ(list[i].usb, want[i].usb);
    EXPECT_EQ(list[i].enough, want[i].enough);
  }
  // H is the third row and pins its own total instead of taking the default of Volume.
  EXPECT_EQ(list[2].total, 20 * kGiB);
}

// No drives are pinned here, so the values depend on the host and the checks are mostly relations
// between them.
TEST(GetDiskList, RealDriveCReportsPlausibleFacts) {
  ScopedRoot root;
  // With 0 bytes required, enough is true whatever the host has free.
  const auto list = GetDiskList(0);
  const auto c = std::find_if(list.begin(), list.end(), [](const DiskInfo& d) { return d.root == u"C:/"; });
  ASSERT_NE(c, list.end()) << "the host folder of C: lies on an unmapped file system";
  const auto space = stdfs::space(root.drive_c());
  // The capacity can be compared exactly; free space may change between two readings, so below it
  // is only checked against the total.
  EXPECT_EQ(c->total, space.capacity);
  EXPECT_GT(c->total, 0u);
  EXPECT_LE(c->free, c->total);
  EXPECT_TRUE(c->system);
  EXPECT_TRUE(c->enough);
  EXPECT_FALSE(c->usb);
  EXPECT_TRUE(IsDriveWritable(u'C'));
  EXPECT_TRUE(IsNtfsOrRefs(u'C'));
  const std::u16string drive = GetPhysicalDriveOfVolume(u"C:\\");
  // The host folder may lie on storage without a single known disk, and an empty name is then a
  // valid answer. Searching backwards from position 0 tests for the prefix alone.
  if (!drive.empty()) {
    EXPECT_EQ(drive.rfind(u"\\\\.\\PhysicalDrive", 0), 0u);
  }
  EXPECT_EQ(PickLargestFreeDrive().second, u'C');  // Z:, the host root, is no candidate
}

TEST(VolumeTests, FileSystemLetterAndSystemDrive) {
  ScopedRoot root;
  Lay(root, {{"C", Hdd(0, 10)},
             {"D", With(Hdd(1, 10), {{"file_system", "ntfs"}})},
             {"E", With(Hdd(2, 10), {{"file_system", "REFS"}})},
             {"F", With(Hdd(3, 10), {{"file_system", "FAT32"}})},
             {"G", With(Hdd(4, 10), {{"file_system", nullptr}})}});
  // The last three letters fail for different reasons: d is lower case although D holds NTFS, Q
  // does not exist and 1 is no letter.
  struct {
    char16_t letter;
    bool ntfs_or_refs;
  } fs_cases[] = {{u'C', true},  {u'D', true},  {u'E', true},  {u'F', false},
                  {u'G', false}, {u'd', false}, {u'Q', false}, {u'1', false}};
  for (const auto& c : fs_cases) EXPECT_EQ(IsNtfsOrRefs(c.letter), c.ntfs_or_refs) << static_cast<char>(c.letter);
  EXPECT_EQ(GetVolumeFileSystem(u'd'), u"ntfs");  // the query itself takes either case
  // A drive that exists but whose file system is unknown gives the same empty answer as a missing
  // drive.
  EXPECT_FALSE(GetVolumeFileSystem(u'G').has_value());

  struct {
    std::u16string_view path;
    bool system;
  } system_cases[] = {{u"C:\\Windows", true}, {u"c:", true}, {u"D:\\", false}, {u"", false}};
  for (const auto& c : system_cases) EXPECT_EQ(IsSystemDrive(c.path), c.system);
}

// E claims to be on USB but has no single disk. All questions that go through the disk number
// therefore answer negatively for it, and it is missing from the map.
TEST(VolumeTests, PhysicalDriveUsbAndSpannedVolumes) {
  ScopedRoot root;
  Lay(root, {{"C", Ssd(0, 10)},
             {"D", With(Ssd(7, 10), {{"usb", true}})},
             {"E", With(Ssd(8, 10), {{"disk", nullptr}, {"usb", true}})}});
  struct {
    std::u16string_view path;
    std::u16string drive;
    bool ssd, usb;
  } cases[] = {
      {u"C:\\x", u"\\\\.\\PhysicalDrive0", true, false},
      {u"d:", u"\\\\.\\PhysicalDrive7", true, true},
      {u"E:\\", u"", false, false},  // spread over several disks
      {u"Q:\\", u"", false, false},
      {u"", u"", false, false},
  };
  for (const auto& c : cases) {
    // The narrow copy serves only as the label in failure messages.
    const std::string p(c.path.begin(), c.path.end());
    EXPECT_EQ(GetPhysicalDriveOfVolume(c.path), c.drive) << p;
    EXPECT_EQ(IsSsdVolume(c.path), c.ssd) << p;
    EXPECT_EQ(IsUsbPhysicalDrive(c.path), c.usb) << p;
  }
  EXPECT_FALSE(IsUsbVolume(u'C'));
  EXPECT_TRUE(IsUsbVolume(u'D'));
  // The bus query takes either case, unlike the file system test.
  EXPECT_TRUE(IsUsbVolume(u'd'));
  EXPECT_FALSE(IsUsbVolume(u'E'));
  PhysicalDiskMap map;
  EXPECT_EQ(map.disks(), (PhysicalDiskMap::DiskList{{0, {u'C'}}, {7, {u'D'}}}));
}

TEST(VolumeTests, SolidStateAnswers) {
  // The map's test keeps a disk solid-state unless an answer disproves it;
  // the disk list's test needs a positive answer, and only it may identify
  // the disk (the map's handles carry no access rights).
  struct {
    const char* what;
    json disk;
    bool map_ssd, volume_ssd;
  } cases[] = {
      {"ssd", {{"ssd", true}}, true, true},
      {"hdd", {{"ssd", false}}, false, false},
      {"no answers", {{"rotational", nullptr}, {"trim", nullptr}}, true, false},
      {"TRIM only", {{"rotational", nullptr}, {"trim", true}}, true, false},
      {"no seek penalty, no TRIM", {{"rotational", false}, {"trim", false}}, false, false},
      {"seek penalty despite TRIM", {{"rotational", true}, {"trim", true}}, false, false},
      {"identify: non-rotating", {{"ssd", false}, {"rotation_rate", 1}}, false, true},
      {"identify: 7200 rpm", {{"ssd", true}, {"rotation_rate", 7200}}, true, false},
      {"identify: not reported", {{"ssd", true}, {"rotation_rate", 0}}, true, false},
  };
  for (const auto& c : cases) {
    ScopedRoot root;
    // Says nothing about the kind of disk, so the answers come from the facts of the case alone.
    // The 50 GiB free keep D above the 1 MiB limit of the map.
    json d = {{"type", "fixed"}, {"file_system", "NTFS"}, {"disk", 4}, {"free_bytes", 50 * kGiB}};
    d.update(c.disk);
    Lay(root, {{"C", Hdd(0, 10)}, {"D", d}});
    auto disk = platform::disks::PhysicalDisk(4);
    ASSERT_TRUE(disk.has_value()) << c.what;
    // The handle has no read and write access, so the rotation rate is not consulted. That is why
    // the 7200 rpm case is solid-state for the map but not for IsSsdVolume.
    EXPECT_EQ(IsSolidStateDevice({*disk, false}), c.map_ssd) << c.what;
    EXPECT_EQ(IsSsdVolume(u"D:\\"), c.volume_ssd) << c.what;
    PhysicalDiskMap map;
    map.ClassifyVolumes();
    // C is on a rotating disk, so the solid-state list can hold nothing but D.
    EXPECT_EQ(map.ssd_volumes().size(), c.map_ssd ? 1u : 0u) << c.what;
  }
}

TEST(PhysicalDiskMap, GroupsLettersAndFindsTheLargestSsdVolume) {
  ScopedRoot root;
  Lay(root, {{"C", Ssd(0, 30 * 1024)},
             {"D", Hdd(1, 500 * 1024)},
             {"E", Ssd(0, 50 * 1024 + 512)},
             {"F", Ssd(2, 50 * 1024)},
             {"G", Hdd(1, 10)},
             {"H", With(Ssd(2, 80 * 1024), {{"file_system", "FAT32"}})},
             {"I", With(Ssd(3, 1023), {{"usb", true}})}});
  PhysicalDiskMap map;
  EXPECT_EQ(map.disks(),
            (PhysicalDiskMap::DiskList{{0, {u'C', u'E'}}, {1, {u'D', u'G'}}, {2, {u'F', u'H'}}, {3, {u'I'}}}));
  // Whatever its file system or bus, a solid-state volume counts here.
  EXPECT_EQ(map.GetLargestSsdVolume(), (std::pair<char16_t, uint64_t>{u'H', 80}));
  EXPECT_EQ(map.ssd_letters(), (std::vector<char16_t>{u'C', u'E', u'F', u'H', u'I'}));

  // Looking for the largest volume does not classify; that waits for the explicit call.
  EXPECT_FALSE(map.classified());
  map.ClassifyVolumes();
  map.ClassifyVolumes();  // once per map
  EXPECT_TRUE(map.classified());
  using V = std::vector<VolumeSpace>;
  // The lists are in disk order and not yet sorted by free space, which is left to ChooseDrive. A
  // repeated classification would show up here as doubled entries.
  EXPECT_EQ(map.ssd_volumes(), (V{{u'C', 30 * 1024}, {u'E', 50 * 1024 + 512}, {u'F', 50 * 1024}}));
  EXPECT_EQ(map.other_volumes(), (V{{u'D', 500 * 1024}, {u'G', 10}}));
}

// 1023 MiB round down to 0 GiB and drop C, while E and F have 1 GiB each. Without E and F no
// volume qualifies, although C still appears among the solid-state letters.
TEST(PhysicalDiskMap, LargestSsdVolumeNeedsAWholeGib) {
  ScopedRoot root;
  Lay(root, {{"C", Ssd(0, 1023)}, {"D", Hdd(1, 900 * 1024)}, {"E", Ssd(2, 1024)}, {"F", Ssd(3, 1024)}});
  PhysicalDiskMap map;
  EXPECT_EQ(map.GetLargestSsdVolume(), (std::pair<char16_t, uint64_t>{u'E', 1}));  // a tie keeps the first
  ScopedRoot other;
  Lay(other, {{"C", Ssd(0, 1023)}, {"D", Hdd(1, 900 * 1024)}});
  PhysicalDiskMap small;
  EXPECT_FALSE(small.GetLargestSsdVolume().has_value());
  EXPECT_EQ(small.ssd_letters(), std::vector<char16_t>{u'C'});
}

TEST(IsDriveWritable, ProbesWithoutTouchingWhatIsThere) {
  // What stands at the probe's name before the call; it must be exactly as
  // it was afterwards, and no probe may be left behind.
  enum class Existing { kNothing, kUserFile, kLinkToFile, kDanglingLink, kFolder };
  // Every entry but the first occupies the probe's usual name, so the probe must switch to another
  // one.
  const Existing cases[] = {Existing::kNothing, Existing::kUserFile, Existing::kLinkToFile, Existing::kDanglingLink,
                            Existing::kFolder};
  for (Existing existing : cases) {
    SCOPED_TRACE(static_cast<int>(existing));
    ScopedRoot root;
    Lay(root, {{"D", Hdd(1, 100)}});
    const stdfs::path drive = root.path() / "drive_d";
    const stdfs::path probe = drive / "nuvarel_temp.txt";
    const stdfs::path outside = root.path() / "outside.txt";
    switch (existing) {
      case Existing::kNothing:
        break;
      case Existing::kUserFile:
        WriteHostFile(probe, "the user's notes");
        break;
      case Existing::kLinkToFile:
        WriteHostFile(outside, "precious");
        stdfs::create_symlink(outside, probe);
        break;
      case Existing::kDanglingLink:
        // The target is not created: a probe that followed the link would bring it into being,
        // which the check at the end would notice.
        stdfs::create_symlink(outside, probe);
        break;
      case Existing::kFolder:
        // The inner folder shows afterwards that the contents were kept, not just the name.
        stdfs::create_directories(probe / "inside");
        break;
    }
    EXPECT_TRUE(IsDriveWritable(u'D'));
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(drive)) left.push_back(e.path().filename());
    if (existing == Existing::kNothing) {
      EXPECT_TRUE(left.empty());
    } else {
      // Finding just the earlier entry shows that the probe with the substitute name was removed
      // again.
      EXPECT_EQ(left, std::vector<std::string>{"nuvarel_temp.txt"});
    }
    switch (existing) {
      case Existing::kNothing:
        break;
      case Existing::kUserFile:
        EXPECT_EQ(ReadHostFile(probe), "the user's notes");
        break;
      case Existing::kLinkToFile:
        // Both checks are needed: the link must not have been replaced by a plain file, and its
        // target must keep its content.
        EXPECT_TRUE(stdfs::is_symlink(probe));
        EXPECT_EQ(ReadHostFile(outside), "precious");
        break;
      case Existing::kDanglingLink:
        EXPECT_TRUE(stdfs::is_symlink(probe));
        EXPECT_FALSE(stdfs::exists(outside));
        break;
      case Existing::kFolder:
        EXPECT_TRUE(stdfs::is_directory(probe / "inside"));
        break;
    }
  }
}

TEST(IsDriveWritable, RefusedDrives) {
  ScopedRoot root;
  Lay(root, {{"D", With(Hdd(1, 100), {{"read_only", true}})}, {"E", Hdd(2, 100)}});
  // The pinned facts still name E, so the refusal comes from the probe failing to open the folder.
  stdfs::remove(root.path() / "drive_e");
  EXPECT_FALSE(IsDriveWritable(u'D'));  // read-only root: nothing is written
  EXPECT_TRUE(stdfs::is_empty(root.path() / "drive_d"));
  EXPECT_FALSE(IsDriveWritable(u'E'));  // its folder is gone
  EXPECT_FALSE(IsDriveWritable(u'Q'));
  // Lower case is accepted here, since IsDriveWritable does not go through the upper-case test of
  // IsNtfsOrRefs.
  EXPECT_TRUE(IsDriveWritable(u'c'));
}

}  // namespace
}  // namespace base
