/*
 * Checks the choice of a disk for a folder, first by path text alone and then through the fallback
 * that reads a drive. The first test needs no machine, since the lookup works on the list it is
 * given. The second describes a drive E in a scoped machine file, which must be written before
 * GetDirectoryDiskInfo asks for it.
 */
#include "src/tool/disk_label.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "testing/scoped_root.h"

namespace disk_label {
namespace {

// Sets only what the tests compare; the other fields keep their defaults.
base::DiskInfo Disk(std::u16string root, uint64_t free) {
  base::DiskInfo info;
  info.root = std::move(root);
  info.free = free;
  return info;
}

TEST(DiskOfFolder, TheLongestRootThatHoldsTheFolderWins) {
  // D:/ stands before D:/Games/, so a lookup that stopped at the first match would fail the first
  // case.
  const std::vector<base::DiskInfo> disks{Disk(u"C:/", 1), Disk(u"D:/", 2), Disk(u"D:/Games/", 3),
                                          Disk(u"Z:/mnt/ssd", 4)};
  struct Case {
    std::u16string folder;
    std::optional<size_t> disk;
  } cases[] = {
      {u"D:\\Games\\Nuvarel", 2},
      {u"d:\\games", 2},        // letters without case
      {u"D:\\GamesOld\\x", 1},  // a root claims whole components only
      {u"D:", 1},
      {u"C:\\Program Files", 0},
      {u"Z:\\mnt\\ssd\\Nuvarel", 3},
      {u"Z:\\mnt\\ssdx", std::nullopt},  // shares a first character with no root it lies in
      {u"E:\\x", std::nullopt},
      {u"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindDiskOfFolder(c.folder, disks), c.disk) << std::string(c.folder.begin(), c.folder.end());
  }
}

TEST(DiskOfFolder, AFolderOffTheListIsMeasuredOnItsOwnVolume) {
  testing_support::ScopedRoot root;
  std::filesystem::create_directories(root.path() / "drive_e");
  root.WriteMachineJson(
      {{"drives",
        {{"E",
          {{"type", "fixed"}, {"file_system", "NTFS"}, {"total_bytes", 1000}, {"free_bytes", 400}, {"ssd", true}}}}}});
  // Only C: is listed, which sends E:\Games to the fallback.
  const std::vector<base::DiskInfo> disks{Disk(u"C:/", 999999)};
  const auto info = GetDirectoryDiskInfo(u"E:\\Games", disks, 500);
  EXPECT_EQ(info.root, u"E:\\Games");
  EXPECT_EQ(info.free, 400u);
  EXPECT_EQ(info.total, 1000u);
  EXPECT_TRUE(info.ssd);
  // 400 bytes free against 500 required.
  EXPECT_FALSE(info.enough);
  EXPECT_EQ(DiskKind(info.ssd), (DiskKindLabel{"SSD", 8, 0, 0, 3}));
  EXPECT_EQ(DiskKind(false), (DiskKindLabel{"HDD", 4, 0, 0, 3}));

  // A listed disk is returned as listed.
  EXPECT_EQ(GetDirectoryDiskInfo(u"c:\\x", disks, 500).free, 999999u);
}

}  // namespace
}  // namespace disk_label
