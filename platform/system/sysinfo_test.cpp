/*
 * Checks how the system's facts are read, from given texts and from a prepared machine. The
 * parsers of Windows versions, cpuinfo flags and meminfo get their text straight from tables. The
 * other readers are asked while a ScopedRoot is alive, after the test has pinned facts in
 * machine.json or written files through a HostTree made on that root. So the root comes first,
 * then the writes, then the questions.
 */
#include "platform/system/sysinfo.h"

#include <gtest/gtest.h>

#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace platform::sysinfo {
namespace {

// A version has two or three numeric parts, and a missing third part reads as build 0, as "6.4"
// shows. 99999999999 is rejected because it exceeds 4294967295, the largest uint32_t.
TEST(SysinfoTest, WindowsVersionText) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major, minor, build;
  };
  const Case cases[] = {
      {"10.0.19045", true, 10, 0, 19045},
      {"6.1.7601", true, 6, 1, 7601},
      {"6.4", true, 6, 4, 0},
      {"10", false, 0, 0, 0},
      {"10.0.1.2", false, 0, 0, 0},
      {"10..1", false, 0, 0, 0},
      {"10.0.", false, 0, 0, 0},
      {"a.b.c", false, 0, 0, 0},
      {"-1.0.0", false, 0, 0, 0},
      {"99999999999.0.0", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = ParseWindowsVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    // A rejected text has no value to compare, and the assertion above has already settled that
    // the rejection was expected.
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->build, c.build);
  }
}

// The flag must be a whole word on the line named exactly "flags": "vmxnet" merely starts with
// vmx, and "vmx flags" and "model name" are other lines.
TEST(SysinfoTest, CpuinfoFlags) {
  const std::pair<const char*, bool> cases[] = {
      {"processor\t: 0\nflags\t\t: fpu vme de vmx ssse3\n", true},
      {"processor\t: 0\nflags\t\t: fpu svm lm\n", true},
      {"processor\t: 0\nflags\t\t: fpu vme hypervisor\nvmx flags\t: vnmi\n", false},
      {"flags\t\t: fpu vmxnet\n", false},
      {"model name\t: vmx svm\n", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(CpuinfoReportsVirtualization(text), expected) << text;
}

TEST(SysinfoTest, MachineJsonPinsFacts) {
  testing_support::ScopedRoot root;
  // The two memory facts differ on purpose: 8388608 KiB is 8589934592 bytes, not 8000000000, so
  // neither answer can be derived from the other. The numeric product is not a string, so that
  // field alone stays empty while the board is still given.
  root.WriteMachineJson({{"virtualization_firmware_enabled", false},
                         {"memory", {{"installed_kib", 8388608}, {"total_bytes", 8000000000}}},
                         {"base_board", {{"manufacturer", "Maker"}, {"product", 12}}}});
  EXPECT_FALSE(VirtualizationFirmwareEnabled());
  EXPECT_EQ(InstalledMemoryKiB(), 8388608u);
  EXPECT_EQ(TotalPhysicalBytes(), 8000000000u);
  const auto board = GetBaseBoard();
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(board->manufacturer, "Maker");
  EXPECT_FALSE(board->product.has_value());

  root.WriteMachineJson({});
  EXPECT_GT(TotalPhysicalBytes(), 0u);  // the real machine
  // With no version pinned there is still an answer, with build 19045.
  const auto v = GetWindowsVersion();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->build, 19045u);
}

TEST(SysinfoTest, CpuidSourceIsReplacedForAScope) {
  const CpuidRegs fixed{1, 2, 3, 4};
  {
    // The lambda holds `fixed` by reference, so `fixed` is declared outside the block and outlives
    // the source. It ignores the leaf, so any one asked for gives the same registers.
    ScopedCpuidSource source([&](uint32_t, uint32_t) { return fixed; });
    EXPECT_EQ(Cpuid(0x80000002).ecx, 3u);
  }
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_GT(Cpuid(0).eax, 0u);  // the processor again
#endif
}

}  // namespace
}  // namespace platform::sysinfo

// A kB here is 1024 bytes, so 8388608 kB is 8 << 30. The first case has MemAvailable at 0 beside a
// MemFree of 100: a reported zero is kept and does not fall back to the free memory.
TEST(SysinfoTest, MeminfoGivesTotalAndAvailableBytes) {
  using platform::sysinfo::MemoryStatus;
  struct {
    const char* text;
    std::optional<MemoryStatus> want;
  } cases[] = {
      {"MemTotal:        8388608 kB\nMemFree:          100 kB\nMemAvailable:          0 kB\n",
       MemoryStatus{8ull << 30, 0}},
      // Kernels before MemAvailable: the free memory stands in.
      {"MemTotal: 1024 kB\nMemFree: 512 kB\n", MemoryStatus{1024ull << 10, 512ull << 10}},
      {"MemFree: 512 kB\n", std::nullopt},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = platform::sysinfo::ParseMeminfo(c.text);
    // Stops on a mismatch, so that `c.want` surely holds a value when it is dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->total_bytes, c.want->total_bytes);
      EXPECT_EQ(got->available_bytes, c.want->available_bytes);
    }
  }
}

TEST(SysinfoTest, InstalledMemoryCountsTheOnlineBlocks) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  // The size is hexadecimal without a prefix: 0x8000000 is 134217728 bytes.
  tree.Write("/sys/devices/system/memory/block_size_bytes", "8000000\n");  // 128 MiB
  tree.Write("/sys/devices/system/memory/memory0/online", "1\n");
  tree.Write("/sys/devices/system/memory/memory1/online", "1\n");
  // An offline block adds nothing, and the gap after memory1 is allowed. Two blocks of 128 MiB
  // remain, 262144 KiB.
  tree.Write("/sys/devices/system/memory/memory7/online", "0\n");
  tree.Write("/sys/devices/system/memory/power/online", "1\n");  // not a block
  EXPECT_EQ(platform::sysinfo::InstalledMemoryKiB(), 2u * 128 * 1024);
}

TEST(SysinfoTest, ProcessorBoardAndMemoryComeFromTheHostTree) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  // Asked before any file exists, so absence must read as nullopt. The same questions after the
  // writes must see the new files, so an empty answer may not be kept.
  EXPECT_EQ(platform::sysinfo::ProcessorModelName(), std::nullopt);
  EXPECT_EQ(platform::sysinfo::GetMemoryStatus(), std::nullopt);
  EXPECT_EQ(platform::sysinfo::GetBaseBoard(), std::nullopt);
  // Two processors with different model names: the first one is the answer.
  tree.Write("/proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\n"
             "flags\t\t: fpu vmx\n\nprocessor\t: 1\nmodel name\t: second\n");
  tree.Write("/proc/meminfo", "MemTotal: 8388608 kB\nMemAvailable: 0 kB\n");
  tree.Write("/sys/class/dmi/id/board_name", "PRIME Z370-A\n");
  tree.Write("/sys/class/dmi/id/board_vendor", "ASUSTeK COMPUTER INC.\n");
  EXPECT_EQ(platform::sysinfo::ProcessorModelName(), "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  EXPECT_EQ(platform::sysinfo::GetMemoryStatus()->total_bytes, 8ull << 30);
  EXPECT_EQ(platform::sysinfo::GetBaseBoard()->product, "PRIME Z370-A");
  EXPECT_TRUE(platform::sysinfo::VirtualizationFirmwareEnabled());
}
