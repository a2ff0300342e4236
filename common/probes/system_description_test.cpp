/*
 * Checks the texts of the machine description one at a time and then the whole list of pairs.
 * Machine facts come from files written into a temporary host tree and from a replaced CPUID
 * source, product facts from the registry and MultiInst. The inputs must be in place before the
 * call under test. The last test leaves out the made-up tree and CPUID source and only checks what
 * holds on a real Linux machine.
 */
#include "common/probes/system_description.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "platform/store/registry.h"
#include "platform/system/sysinfo.h"
#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

// Used with HKEY_CURRENT_USER; it must be the same path that GetPerformanceModeLabel opens.
const std::u16string kSettings = u"SOFTWARE\\Corvane\\Nuvarel\\Settings\\Common";

TEST(SystemDescription, MemoryText) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // The rows cover both rounding directions. One byte less than a GiB available gives 0, while a
  // total 300 MiB short of 8 GiB gives 8. At UINT64_MAX the shift gives 17179869183 and the
  // remainder lifts the total to 17179869184 without overflow.
  struct {
    uint64_t available, total;
    std::u16string want;
  } cases[] = {
      {0, 8 * kGiB, u"0GB（可用）/ 8GB（总内存）"},
      {6 * kGiB + kGiB / 2, 16 * kGiB, u"6GB（可用）/ 16GB（总内存）"},
      // The total is rounded up, as a machine's memory is usually counted.
      {kGiB - 1, 8 * kGiB - 300 * (1 << 20), u"0GB（可用）/ 8GB（总内存）"},
      {UINT64_MAX, UINT64_MAX, u"17179869183GB（可用）/ 17179869184GB（总内存）"},
      {5, 0, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMemoryText(c.available, c.total), c.want) << c.total;
}

TEST(SystemDescription, PerformanceModeLabel) {
  testing_support::ScopedRoot root;
  // Before the first write the settings key is not there, so this covers the failed open.
  EXPECT_EQ(GetPerformanceModeLabel(), u"");
  struct {
    uint64_t mode;
    std::u16string want;
  } cases[] = {{0, u"高"}, {1, u"中"}, {2, u"低"}, {3, u"自定义"}, {4, u""}, {UINT64_MAX, u""}};
  // The rows write to the same value in turn, so each one replaces the mode before it; 4 is the
  // first number past the known labels.
  for (const auto& c : cases) {
    EXPECT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kSettings, u"PerformanceMode", c.mode));
    EXPECT_EQ(GetPerformanceModeLabel(), c.want) << c.mode;
  }
  // A REG_DWORD 1 is no setting.
  platform::registry::Key key;
  // Goes through the platform's own registry interface, as a value of another type than the
  // helper's QWORD is needed here.
  ASSERT_TRUE(platform::registry::CreateKey(HKEY_CURRENT_USER, kSettings, platform::registry::KEY_ALL_ACCESS, &key) ==
              0);
  const uint32_t one = 1;
  // Stores the four raw bytes of the number. Read without regard to type, they could pass for mode
  // 1 and give a label, so the empty result shows that the type counts.
  ASSERT_TRUE(key.SetValue(u"PerformanceMode", platform::registry::REG_DWORD,
                           std::string_view(reinterpret_cast<const char*>(&one), sizeof(one))) == 0);
  EXPECT_EQ(GetPerformanceModeLabel(), u"");
}

TEST(SystemDescription, OperatingSystemText) {
  struct {
    const char* architecture;
    // False leaves out both the os-release and the kernel release file. The name then falls back
    // to "Linux" and the kernel part is empty, which is why that row's text ends in a space.
    bool files;
    std::u16string want;
  } cases[] = {
      {"x64", true, u"Debian GNU/Linux 12 (bookworm) 64位 6.1.0-18-amd64"},
      {"x86", true, u"Debian GNU/Linux 12 (bookworm) 32位 6.1.0-18-amd64"},
      {"ARM64", true, u"Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"},
      {"x64", false, u"Linux 64位 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.architecture);
    // A new root per row keeps the files of the earlier rows from being found by the row that has
    // none.
    testing_support::ScopedRoot root;
    testing_support::HostTree tree(root, {{"architecture", c.architecture}});
    if (c.files) {
      tree.Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
      tree.Write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    }
    EXPECT_EQ(GetWindowsVersionText(), c.want);
  }
}

// A processor whose CPUID tells the brand text.
platform::sysinfo::CpuidSource CpuWithBrand(const std::string& brand) {
  // The brand is captured by copy, because the returned function is called after the parameter is
  // gone.
  return [brand](uint32_t leaf, uint32_t) {
    platform::sysinfo::CpuidRegs regs{};
    // Leaf 0x80000000 reports the highest extended leaf, which tells the reader that the three
    // brand leaves are available.
    if (leaf == 0x80000000u) regs.eax = 0x80000004u;
    if (leaf >= 0x80000002u && leaf <= 0x80000004u) {
      char text[16] = {};
      // Each brand leaf carries 16 bytes of the text. For the 39-character name used below, leaf
      // 0x80000004 starts at 32 and copies the last 7 bytes; the rest of the zeroed buffer ends
      // the string.
      const size_t from = 16 * (leaf - 0x80000002u);
      // The comparison keeps the unsigned subtraction from wrapping when the brand is shorter than
      // the leaf's offset.
      if (from < brand.size()) std::memcpy(text, brand.data() + from, std::min<size_t>(16, brand.size() - from));
      // The brand text is laid out in the order eax, ebx, ecx, edx, four bytes each.
      std::memcpy(&regs.eax, text, 4);
      std::memcpy(&regs.ebx, text + 4, 4);
      std::memcpy(&regs.ecx, text + 8, 4);
      std::memcpy(&regs.edx, text + 12, 4);
    }
    return regs;
  };
}

TEST(SystemDescription, NinePairsFromTheMachineAndTheProduct) {
  testing_support::ScopedRoot root;
  // The processor's brand text is the one source of its name, whatever the
  // kernel's processor list calls it.
  platform::sysinfo::ScopedCpuidSource cpu(CpuWithBrand("Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"));
  // The architecture is fixed here so that the bitness in the system line does not depend on the
  // machine that runs the test.
  testing_support::HostTree tree(root, {{"architecture", "x64"}});
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  tree.Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  tree.Write("/proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  // Names a different processor on purpose: if this file were used for the name, the comparison at
  // the end would fail.
  tree.Write("/proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD EPYC 7B13\n");
  // 8388608 kB is exactly 8 GiB, so the total needs no rounding up.
  tree.Write("/proc/meminfo", "MemTotal: 8388608 kB\nMemAvailable: 0 kB\n");
  tree.Write("/sys/class/dmi/id/board_name", "PRIME Z370-A\n");
  // The class marks the device as a display controller. Its vendor and device numbers must match
  // the two entries in pci.ids below, from which the adapter's readable name is taken.
  tree.Write("/sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
  tree.Write("/sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
  tree.Write("/sys/bus/pci/devices/0000:00:02.0/device", "0x3e92\n");
  tree.Write("/usr/share/misc/pci.ids", "8086  Intel Corporation\n\t3e92  UHD Graphics 630\n");
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE,
                                   u"SOFTWARE\\Corvane\\Nuvarel\\Env\\GraphicInfo\\NuvarelAssistant.exe",
                                   u"OpenglVersion", u"4.6.0 - Build 31.0.101.2111"));
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Corvane\\Nuvarel", u"Version", u"5.2.0.1"));
  EXPECT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kSettings, u"PerformanceMode", 2));

  const EnvDescription desc = GetEnvDetectDesc();
  // The whole list is compared, so a changed label or a different order fails just as a wrong
  // value does.
  const EnvDescription want = {
      {u"操作系统", u"Debian GNU/Linux 12 (bookworm) 64位 6.1.0-18-amd64"},
      {u"CPU型号", u"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz"},
      {u"主板", u"PRIME Z370-A"},
      {u"内存", u"0GB（可用）/ 8GB（总内存）"},
      {u"显卡型号", u"Intel Corporation UHD Graphics 630()"},
      {u"OpenGL版本", u"4.6.0 - Build 31.0.101.2111"},
      {u"拾贝匣版本", u"5.2.0.1"},
      {u"拾贝匣路径", MultiInst::GetInstance().GetComponentBinPath(1, false)},
      {u"性能配置", u"低"},
  };
  EXPECT_EQ(desc, want);
}

TEST(SystemDescription, EmptyMachineStillGivesNinePairs) {
  testing_support::ScopedRoot root;
  // All registers are zero, so no brand leaf is announced and the processor's name stays empty.
  platform::sysinfo::ScopedCpuidSource cpu([](uint32_t, uint32_t) { return platform::sysinfo::CpuidRegs{}; });
  testing_support::HostTree tree(root, {{"architecture", "ARM64"}});
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  const EnvDescription desc = GetEnvDetectDesc();
  ASSERT_EQ(desc.size(), 9u);
  // The fallback name, no bitness for ARM64, then the separating space with no kernel release
  // after it.
  EXPECT_EQ(desc[0].second, u"Linux ");
  // Index 6 is left out because the version has a fallback, checked below, and index 7 because the
  // product path comes from MultiInst and not from the machine.
  for (size_t i : {1, 2, 3, 4, 5, 8}) EXPECT_EQ(desc[i].second, u"") << i;
  EXPECT_EQ(desc[6].second, u"1.0.0.0");
}

// On the machine the tests run on: plausible real values, printed for a
// person to look at.
TEST(SystemDescription, RealMachine) {
  // There is no HostTree here, so the readings come from the machine itself; Init is still needed
  // for the product's version and path.
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  const EnvDescription desc = GetEnvDetectDesc();
  ASSERT_EQ(desc.size(), 9u);
  for (const auto& [label, value] : desc)
    std::cout << base::WideToUtf8(label) << ": " << base::WideToUtf8(value) << "\n";
  // Every Linux machine names its kernel release; the system line ends with it.
  std::string kernel = testing_support::ReadHostFile("/proc/sys/kernel/osrelease");
  while (!kernel.empty() && (kernel.back() == '\n' || kernel.back() == ' ')) kernel.pop_back();
  ASSERT_FALSE(kernel.empty());
  const std::u16string system = desc[0].second;
  // Includes the space before the kernel release, so the release must stand as a word of its own
  // at the end.
  const std::u16string tail = u" " + base::Utf8ToWide(kernel);
  EXPECT_EQ(desc[0].first, u"操作系统");
  // The strict size comparison demands some text before the kernel release and also keeps the
  // subtraction from going below zero.
  EXPECT_TRUE(system.size() > tail.size() && system.compare(system.size() - tail.size(), tail.size(), tail) == 0)
      << base::WideToUtf8(system);
  // Every Linux machine has /proc/meminfo.
  EXPECT_NE(desc[3].second.find(u"GB（总内存）"), std::u16string::npos);
}

}  // namespace
