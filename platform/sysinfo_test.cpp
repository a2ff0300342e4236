/*
 * Checks the pure parsers on literal text first, then the facts a machine JSON in a scoped root
 * pins, and last a processor query answered by a replaceable source. The parser tests need no
 * setup, since their whole input is the case table. The pinning test writes its JSON twice in one
 * root, so the second write must take the place of the first.
 */
#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include "testing/scoped_root.h"

namespace platform::sysinfo {
namespace {

// Two or three decimal parts are accepted, and a missing build reads as 0, so "6.4" gives 6, 4, 0.
// One part, four parts, an empty part, a sign or a number too large gives no version at all.
TEST(SysinfoTest, WindowsVersionText) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t major, minor, build;
  };
  const Case cases[] = {
      {"10.0.19045", true, 10, 0, 19045}, {"6.1.7601", true, 6, 1, 7601}, {"6.4", true, 6, 4, 0},
      {"10", false, 0, 0, 0},             {"10.0.1.2", false, 0, 0, 0},   {"10..1", false, 0, 0, 0},
      {"10.0.", false, 0, 0, 0},          {"a.b.c", false, 0, 0, 0},      {"-1.0.0", false, 0, 0, 0},
      {"99999999999.0.0", false, 0, 0, 0}, {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto v = ParseWindowsVersion(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->build, c.build);
  }
}

// The flag must be a whole word on the "flags" line itself: "vmxnet", a line named "vmx flags" and
// a model name that contains the words do not count.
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
  // The two memory values differ on purpose: 8388608 KiB is 8589934592 bytes, not 8000000000, so
  // neither can be derived from the other. The number 12 as a product reads as absent, and the
  // manufacturer beside it still counts.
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
  const auto v = GetWindowsVersion();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->build, 19045u);
}

TEST(SysinfoTest, CpuidSourceIsReplacedForAScope) {
  const CpuidRegs fixed{1, 2, 3, 4};
  {
    // The source answers only while this object lives; the query after the block must reach the
    // processor again.
    ScopedCpuidSource source([&](uint32_t, uint32_t) { return fixed; });
    EXPECT_EQ(Cpuid(0x80000002).ecx, 3u);
  }
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_GT(Cpuid(0).eax, 0u);  // the processor again
#endif
}

}  // namespace
}  // namespace platform::sysinfo
