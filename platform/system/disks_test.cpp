/*
 * Exercises the drive queries against real folders of the host. The tests that ask for drives
 * first make a ScopedRoot; some then write a machine.json into it and create the folders its
 * drives name, and only after that call Drive, LogicalDrives, PhysicalDisk or SpaceAt. Unpinned
 * facts are compared with what the host itself reports, pinned ones with the literal from the
 * JSON. Since the queries cache nothing, a test may rewrite machine.json halfway and expect the
 * next call to follow it.
 */
#include "platform/system/disks.h"

#include <gtest/gtest.h>

#include "platform/files/fs.h"
#include "testing/scoped_root.h"

namespace platform::disks {
namespace {

using testing_support::ScopedRoot;

TEST(Disks, RealDriveCReportsPlausibleFacts) {
  ScopedRoot root;
  auto c = Drive(u'C');
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->letter, u'C');
  EXPECT_EQ(c->host_folder, root.drive_c());
  EXPECT_EQ(c->type, DriveType::kFixed);
  ASSERT_TRUE(c->space.has_value());
  // Only the capacity is compared exactly: free space can change between two readings, so it is
  // merely bounded by the total.
  const auto independent = std::filesystem::space(root.drive_c());
  EXPECT_EQ(c->space->total_bytes, independent.capacity);
  EXPECT_GT(c->space->total_bytes, 0u);
  EXPECT_LE(c->space->free_bytes, c->space->total_bytes);
  EXPECT_FALSE(c->host_fs_type.empty());
  // Comparing through the mapping keeps this true on any host file system, also on one without a
  // Windows name, where both sides are empty.
  EXPECT_EQ(c->file_system, WindowsFileSystemName(c->host_fs_type));
  EXPECT_FALSE(c->read_only);
  if (c->disk) {  // a container's overlay root lies on no block device
    EXPECT_FALSE(c->disk->device.empty());
    EXPECT_EQ(PhysicalDisk(c->disk->number)->device, c->disk->device);
    EXPECT_TRUE(c->disk->rotational.has_value());
  }
  EXPECT_EQ(LogicalDrives(), (std::vector<char16_t>{u'C', u'Z'}));
}

TEST(Disks, HostRootIsNeverFixed) {
  ScopedRoot root;
  // The lower-case letter also covers that Drive accepts either case.
  auto z = Drive(u'z');
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->host_folder, std::filesystem::path("/"));
  EXPECT_EQ(z->type, DriveType::kRemote);
}

TEST(Disks, DriveExistsWhileItsFolderDoes) {
  ScopedRoot root;
  // D has an entry without a path, so its folder is the default drive_d created below; E names a
  // folder that is never created.
  root.WriteMachineJson({{"drives", {{"D", nlohmann::json::object()}, {"E", {{"path", "elsewhere"}}}}}});
  std::filesystem::create_directories(root.path() / "drive_d");
  EXPECT_TRUE(Drive(u'D').has_value());
  EXPECT_FALSE(Drive(u'E').has_value());  // folder missing
  EXPECT_FALSE(Drive(u'Q').has_value());  // not a drive of the machine
  EXPECT_FALSE(Drive(u'1').has_value());
  EXPECT_EQ(LogicalDrives(), (std::vector<char16_t>{u'C', u'D', u'Z'}));
}

TEST(Disks, PinnedFactsOverrideTheMachine) {
  ScopedRoot root;
  // Each drive covers one kind of entry: plain pins (C), a lower-case key with a null trim (d),
  // nulls (E), the ssd shorthand alone (F) and unusable values (G).
  root.WriteMachineJson({{"drives",
                          {{"C", {{"disk", 0}, {"ssd", true}, {"free_bytes", 5}, {"total_bytes", 9}}},
                           {"d",
                            {{"type", "fixed"},
                             {"file_system", "ReFS"},
                             {"read_only", true},
                             {"disk", 3},
                             {"rotational", true},
                             {"trim", nullptr},
                             {"rotation_rate", 7200},
                             {"usb", true},
                             {"removable", true},
                             {"free_bytes", uint64_t{1} << 40}}},
                           {"E", {{"free_bytes", nullptr}, {"file_system", nullptr}, {"disk", nullptr}}},
                           {"F", {{"ssd", false}}},
                           {"G", {{"type", "floppy"}, {"read_only", "yes"}, {"disk", -1}, {"free_bytes", "x"}}}}}});
  // Without its folder a drive would not exist and its pins could not be seen; C: needs none here
  // because its tree is laid out on first use.
  for (const char* d : {"drive_d", "drive_e", "drive_f", "drive_g"})
    std::filesystem::create_directories(root.path() / d);

  auto c = Drive(u'C');
  ASSERT_TRUE(c && c->space && c->disk);
  EXPECT_EQ(c->space->free_bytes, 5u);
  EXPECT_EQ(c->space->total_bytes, 9u);
  EXPECT_EQ(c->disk->number, 0u);
  // An empty optional is unequal to false, so this passes only if the disk answers "not
  // rotational". Both this and trim come from "ssd": true.
  EXPECT_EQ(c->disk->rotational, false);
  EXPECT_EQ(c->disk->trim, true);
  EXPECT_EQ(c->disk->device, "");  // a pinned disk takes nothing from the real one

  auto d = Drive(u'D');
  ASSERT_TRUE(d && d->space && d->disk);
  EXPECT_EQ(d->file_system, u"ReFS");
  EXPECT_TRUE(d->read_only);
  EXPECT_EQ(d->disk->number, 3u);
  EXPECT_EQ(d->disk->rotational, true);
  // Null means that the disk gives no answer, which is different from answering false.
  EXPECT_FALSE(d->disk->trim.has_value());
  EXPECT_EQ(d->disk->rotation_rate, 7200);
  // The entry has no "bus_type"; "usb": true alone gives this one.
  EXPECT_EQ(d->disk->bus_type, kBusUsb);
  EXPECT_TRUE(d->disk->removable);
  EXPECT_EQ(d->space->free_bytes, uint64_t{1} << 40);
  EXPECT_GE(d->space->total_bytes, d->space->free_bytes);  // total follows a larger pinned free
  EXPECT_EQ(d->type, DriveType::kFixed);

  // Null removes the single fact and leaves the drive itself in place.
  auto e = Drive(u'E');
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->space.has_value());
  EXPECT_FALSE(e->file_system.has_value());
  EXPECT_FALSE(e->disk.has_value());

  auto f = Drive(u'F');  // disk facts without a number: a disk of its own
  ASSERT_TRUE(f && f->disk);
  // 100 + ('F' - 'A') = 105.
  EXPECT_EQ(f->disk->number, 105u);
  EXPECT_EQ(f->disk->rotational, true);
  EXPECT_EQ(f->disk->trim, false);

  auto g = Drive(u'G');  // values of the wrong type are ignored
  ASSERT_TRUE(g.has_value());
  // "floppy" is a string but not a known type name, so it is dropped like the values of a wrong
  // JSON type.
  EXPECT_EQ(g->type, DriveType::kFixed);
  EXPECT_FALSE(g->read_only);
  EXPECT_TRUE(g->space.has_value());

  // Pinned disks are found by number through the drives that lie on them: 3 through D:, 105
  // through F:.
  EXPECT_EQ(PhysicalDisk(3)->rotation_rate, 7200);
  EXPECT_EQ(PhysicalDisk(105)->number, 105u);
  EXPECT_FALSE(PhysicalDisk(4000).has_value());
}

// The free space of any folder follows its drive's pin, as the drive's own
// answer does, for folders on the drive folder's file system; a drive that
// pins nothing, and the host's own root, answer the real space.
TEST(Disks, TheFreeSpaceOfAFolderFollowsItsDrivesPin) {
  ScopedRoot root;
  ASSERT_TRUE(Drive(u'C')) << "lays out drive C:";
  // The last folder does not exist, so the answer has to come from the nearest existing one above
  // it.
  const std::u16string folder = u"C:\\Program Files\\Corvane\\not made yet";
  const auto real = SpaceAt(folder);
  ASSERT_TRUE(real);
  root.WriteMachineJson({{"drives", {{"C", {{"free_bytes", 7}}}}}});
  const auto pinned = SpaceAt(folder);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->free_bytes, 7u);
  // A pin replaces the free count only; the volume id still identifies the real file system.
  EXPECT_EQ(pinned->volume, real->volume);
  EXPECT_EQ(SpaceAt(u"c:\\Windows")->free_bytes, 7u);
  const auto host = SpaceAt(u"Z:\\");
  ASSERT_TRUE(host);
  // The pin belongs to C: and must not reach Z:, even when both lie on one host file system.
  EXPECT_NE(host->free_bytes, 7u);
  root.WriteMachineJson({{"drives", {{"C", {{"free_bytes", nullptr}}}}}});
  EXPECT_FALSE(SpaceAt(folder)) << "a pinned null is a query that fails";
}

// The lookup is exact and case-sensitive: "NTFS" is not a host type name, although "ntfs" is.
TEST(Disks, FileSystemNames) {
  struct {
    const char* host;
    std::optional<std::u16string> windows;
  } cases[] = {
      {"ntfs", u"NTFS"},     {"ntfs3", u"NTFS"},     {"ext4", u"NTFS"},   {"btrfs", u"NTFS"},
      {"xfs", u"NTFS"},      {"vfat", u"FAT32"},     {"exfat", u"exFAT"}, {"iso9660", u"CDFS"},
      {"nfs", std::nullopt}, {"proc", std::nullopt}, {"", std::nullopt},  {"NTFS", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsFileSystemName(c.host), c.windows) << c.host;
}

}  // namespace
}  // namespace platform::disks
