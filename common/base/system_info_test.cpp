/*
 * Runs the machine queries against a pinned world: a scoped root supplies the file system and a
 * machine description, and a scoped CPUID source answers from a map of leaves. Table tests call
 * the uncached computations, since the public getters keep their first answer for the life of the
 * process. Tests of those getters therefore expect to be the first to ask, and some expect
 * opposite first answers, so they need separate processes. The extraction tests at the end compare
 * files written below the scoped root with the resource's source file.
 */
#include "common/base/system_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "common/base/encoding.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "platform/system/sysinfo.h"
#include "testing/scoped_root.h"

namespace base {
namespace {

using platform::sysinfo::CpuidRegs;
using platform::sysinfo::ScopedCpuidSource;
using testing_support::ReadHostFile;
using testing_support::ScopedRoot;
using testing_support::WriteHostFile;

// Packs four characters in the byte order in which memcpy from a register gives them back, so the
// fakes and the code under test agree.
uint32_t Word(const char (&s)[5]) {
  uint32_t v = 0;
  std::memcpy(&v, s, 4);
  return v;
}

// A processor answering a few leaves; every other leaf reads as zero.
struct FakeCpu {
  // Keyed by leaf alone; the subleaf of a query is ignored.
  std::map<uint32_t, CpuidRegs> leaves;

  // Takes the vendor text in reading order, which is EBX, EDX, ECX. CpuidRegs lists EAX, EBX, ECX,
  // EDX, hence the last two swap places. The 0x16 in EAX is a positive highest leaf, so the vendor
  // code does not fall to 0.
  static FakeCpu Vendor(const char (&b)[5], const char (&d)[5], const char (&c)[5]) {
    FakeCpu cpu;
    cpu.leaves[0] = {0x16, Word(b), Word(c), Word(d)};
    return cpu;
  }
  // Replaces the whole leaf, so the order in a chain matters: Leaf(1, ...) after HyperV() wipes
  // the hypervisor bit, which one table row uses on purpose.
  FakeCpu& Leaf(uint32_t leaf, CpuidRegs r) {
    leaves[leaf] = r;
    return *this;
  }
  // Hyper-V's hypervisor leaves with the given partition privileges.
  FakeCpu& HyperV(uint32_t privileges, uint32_t max_leaf = 0x4000000B, uint32_t interface = 0x31237648) {
    // Or-ing keeps feature bits that an earlier Leaf(1, ...) has set.
    leaves[1].ecx |= 0x80000000u;
    leaves[0x40000000] = {max_leaf, Word("Micr"), Word("osof"), Word("t Hv")};
    leaves[0x40000001] = {interface, 0, 0, 0};
    leaves[0x40000003] = {0, privileges, 0, 0};
    return *this;
  }
  platform::sysinfo::CpuidSource Source() const {
    // The map is copied into the closure, so the source outlives a temporary FakeCpu such as
    // Intel() in a single expression.
    return [leaves = leaves](uint32_t leaf, uint32_t) {
      auto it = leaves.find(leaf);
      return it == leaves.end() ? CpuidRegs{} : it->second;
    };
  }
};

FakeCpu Intel() { return FakeCpu::Vendor("Genu", "ineI", "ntel"); }
FakeCpu Amd() { return FakeCpu::Vendor("Auth", "enti", "cAMD"); }
// A vendor text that matches neither of the two known ones, for code 3 and support -1.
FakeCpu Hygon() { return FakeCpu::Vendor("Hygo", "nGen", "uine"); }

TEST(SystemInfoTest, CpuidTableGivesVendorSupportAndHyperV) {
  struct Case {
    const char* what;
    FakeCpu cpu;
    int32_t vendor, support, hyperv, usable;
  };
  // The rows without a feature set the other vendor's bit in the other vendor's leaf, so reading
  // the wrong leaf would show. The Hyper-V rows change one condition at a time: 0x7FF sets bits 0
  // to 10 and misses only bit 11, and 0x30237648 differs from the expected interface in one digit.
  const Case cases[] = {
      {"Intel with VMX", Intel().Leaf(1, {0, 0, 1u << 5, 0}), 1, 1, 0, 1},
      {"Intel without VMX", Intel().Leaf(0x80000001, {0, 0, 1u << 2, 0}), 1, 0, 0, 0},
      {"AMD with SVM", Amd().Leaf(0x80000001, {0, 0, 1u << 2, 0}), 2, 1, 0, 1},
      {"AMD without SVM", Amd().Leaf(1, {0, 0, 1u << 5, 0}), 2, 0, 0, 0},
      {"other vendor", Hygon().Leaf(1, {0, 0, 1u << 5, 0}), 3, -1, 0, -1},
      {"other vendor under Hyper-V", Hygon().HyperV(0x800), 3, -1, 1, 1},
      // Leaf 0 reporting no basic leaf: the vendor code is 0, yet the
      // support test reads the vendor text alone.
      {"no basic leaf", Intel().Leaf(0, {0, Word("Genu"), Word("ntel"), Word("ineI")}).Leaf(1, {0, 0, 1u << 5, 0}), 0,
       1, 0, 1},
      {"Hyper-V root partition", Intel().HyperV(0x800), 1, 0, 1, 1},
      {"Hyper-V without privilege bit 11", Intel().HyperV(0x7FF), 1, 0, 0, 0},
      {"Hyper-V max leaf 0x40000004", Intel().HyperV(0x800, 0x40000004), 1, 0, 0, 0},
      {"Hyper-V max leaf read signed", Intel().HyperV(0x800, 0x80000005), 1, 0, 0, 0},
      {"Hyper-V wrong interface", Intel().HyperV(0x800, 0x4000000B, 0x30237648), 1, 0, 0, 0},
      {"KVM signature",
       Intel()
           .Leaf(1, {0, 0, 0x80000000u | (1u << 5), 0})
           .Leaf(0x40000000, {0x40000010, Word("KVMK"), Word("VMKV"), Word("M\0\0\0")}),
       1, 1, 0, 1},
      {"hypervisor bit clear", Intel().HyperV(0x800).Leaf(1, {0, 0, 0, 0}), 1, 0, 0, 0},
  };
  ScopedRoot root;
  // With the firmware switch on, the usable column depends on the processor and Hyper-V alone.
  root.WriteMachineJson({{"virtualization_firmware_enabled", true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedCpuidSource source(c.cpu.Source());
    // Start values that GetCpuInfo never produces here, so an output left unwritten fails. The
    // brand leaves are absent from the table and read as zero, which makes the brand empty.
    int32_t vendor = -9;
    std::string brand = "x";
    GetCpuInfo(&vendor, &brand);
    EXPECT_EQ(vendor, c.vendor);
    EXPECT_EQ(brand, "");
    const int32_t support = system_info_internal::ComputeCpuVirtualizationSupport();
    const int32_t hyperv = system_info_internal::ComputeHyperVActive();
    EXPECT_EQ(support, c.support);
    EXPECT_EQ(hyperv, c.hyperv);
    EXPECT_EQ(system_info_internal::VirtualizationUsable(hyperv, support), c.usable);
  }
}

TEST(SystemInfoTest, FirmwareSwitchDecidesUsability) {
  ScopedRoot root;
  for (bool enabled : {true, false}) {
    root.WriteMachineJson({{"virtualization_firmware_enabled", enabled}});
    // The switch matters only in the first of these three: without processor support the answer
    // stays 0, and with Hyper-V active it stays 1.
    EXPECT_EQ(system_info_internal::VirtualizationUsable(0, 1), enabled ? 1 : 0);
    EXPECT_EQ(system_info_internal::VirtualizationUsable(0, 0), 0);
    EXPECT_EQ(system_info_internal::VirtualizationUsable(1, 0), 1);
  }
}

// Needs a process in which nobody has asked for these values yet, because the first source has to
// be the one that is kept.
TEST(SystemInfoTest, CachedValuesKeepTheFirstAnswer) {
  ScopedRoot root;
  root.WriteMachineJson({{"virtualization_firmware_enabled", true}});
  {
    ScopedCpuidSource source(Amd().Leaf(0x80000001, {0, 0, 1u << 2, 0}).Source());
    EXPECT_EQ(IsCpuVirtualizationSupported(), 1);
    EXPECT_EQ(IsHyperVActive(), 0);
  }
  // Asked afresh, this processor would give -1 and 1; the getters still answer 1 and 0 from the
  // first one.
  ScopedCpuidSource other(Hygon().HyperV(0x800).Source());
  EXPECT_EQ(IsCpuVirtualizationSupported(), 1);
  EXPECT_EQ(IsHyperVActive(), 0);
  EXPECT_EQ(IsVirtualizationUsable(), 1);
}

TEST(SystemInfoTest, BrandIsFortyEightBytesUpToTheFirstNul) {
  const char text[] = "  Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz      ";  // 48, untrimmed
  static_assert(sizeof text == 49);
  FakeCpu cpu = Intel();
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidRegs r;
    // One CpuidRegs is exactly 16 bytes of the text, in the order EAX, EBX, ECX, EDX.
    std::memcpy(&r, text + 16 * i, 16);
    cpu.Leaf(0x80000002 + i, r);
  }
  {
    ScopedCpuidSource source(cpu.Source());
    EXPECT_EQ(GetCpuBrand(), std::string(text));
  }
  // EBX of the second leaf holds characters 20 to 23. The NUL after "AB" ends the brand there, so
  // 20 + 2 characters remain and the third leaf no longer counts.
  cpu.leaves[0x80000003].ebx = Word("AB\0C");
  ScopedCpuidSource source(cpu.Source());
  EXPECT_EQ(GetCpuBrand(), std::string(text, 20) + "AB");
}

TEST(SystemInfoTest, HyperVComponentRuleAtItsBuildNumbers) {
  ScopedRoot root;
  ScopedCpuidSource source(Intel().HyperV(0x800).Source());
  // Asking here fixes the once-per-process value at 1. Had another test in the process fixed it at
  // 0, every case below would answer 0, so the test stops at once.
  ASSERT_EQ(IsHyperVActive(), 1);
  // Without the variable the check uses C:\Windows, where the drivers are installed below.
  unsetenv("SystemRoot");
  const auto drivers = root.drive_c() / "Windows" / "System32" / "drivers";
  auto install_all = [&] {
    for (const char16_t* f : kHyperVDriverFiles) {
      // The listed names carry System32\drivers in front; only the part after the last backslash
      // is wanted, as the host folder is already given.
      const std::u16string name(f);
      WriteHostFile(drivers / WideToUtf8(name.substr(name.rfind(u'\\') + 1)), "sys");
    }
  };
  struct Case {
    const char* version;
    bool vid_present;
    int32_t missing;
  };
  // A missing Vid.sys counts only above 10.0.17763: 10.1.0 passes by its minor number and 11.0.0
  // by its major one, while 6.3.9600 is older despite having a build number. An unknown version
  // gives 0.
  const Case cases[] = {
      {"10.0.17763", false, 0},  // not newer than 17763: no file is looked at
      {"10.0.17764", false, 1}, {"10.0.19041", false, 1}, {"10.0.19041", true, 0}, {"10.1.0", false, 1},
      {"11.0.0", false, 1},     {"6.3.9600", false, 0},   {"garbage", false, 0},  // version unknown
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Each case starts from the full set, so a file removed for one row cannot affect the next.
    std::filesystem::remove_all(drivers);
    install_all();
    if (!c.vid_present) std::filesystem::remove(drivers / "Vid.sys");
    root.WriteMachineJson({{"windows_version", c.version}});
    EXPECT_EQ(IsHyperVComponentMissing(), c.missing);
  }
}

TEST(SystemInfoTest, HyperVComponentsAreLookedForUnderSystemRoot) {
  ScopedRoot root;
  root.WriteMachineJson({{"windows_version", "10.0.19045"}});
  ScopedCpuidSource source(Intel().HyperV(0x800).Source());
  const auto other = root.drive_c() / "WinNT" / "System32" / "drivers";
  for (const char16_t* f : kHyperVDriverFiles) {
    const std::u16string name(f);
    WriteHostFile(other / WideToUtf8(name.substr(name.rfind(u'\\') + 1)), "sys");
  }
  // The drivers exist only under WinNT, so the 0 proves that the variable was followed, and the 1
  // after unsetting it proves the fallback. Both calls read the environment anew.
  setenv("SystemRoot", "C:\\WinNT", 1);
  EXPECT_EQ(IsHyperVComponentMissing(), 0);
  unsetenv("SystemRoot");  // C:\Windows holds none of them
  EXPECT_EQ(IsHyperVComponentMissing(), 1);
}

TEST(SystemInfoTest, NoHyperVMeansNoMissingComponent) {
  ScopedRoot root;
  ScopedCpuidSource source(Intel().Source());
  // No driver file is installed here, yet the answer is 0: without Hyper-V the function returns
  // before it looks at the version or the files.
  EXPECT_EQ(IsHyperVComponentMissing(), 0);
}

TEST(SystemInfoTest, MemoryRounding) {
  const uint64_t gib = uint64_t{1} << 30;
  struct Case {
    uint64_t installed_kib, total_bytes;
    int32_t expected;
  };
  // 1048575 KiB on top is one short of another GiB and is dropped. In the rows with 0 installed
  // KiB the byte total decides, and a single byte above 8 GiB already gives 9.
  const Case cases[] = {
      {16777216, 0, 16},       {16777216 + 1048575, 0, 16},  // whole GiB, rounded down
      {0, gib * 159 / 10, 16},                               // 15.9 GiB: rounded up
      {0, gib * 8, 8},         {0, gib * 8 + 1, 9},         {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(system_info_internal::MemoryGiB(c.installed_kib, c.total_bytes), c.expected)
        << c.installed_kib << " " << c.total_bytes;
  }
  ScopedRoot root;
  // The same 15.9 GiB through the machine description: installed_kib 0 sends the record down the
  // byte-total path.
  root.WriteMachineJson({{"memory", {{"installed_kib", 0}, {"total_bytes", gib * 159 / 10}}}});
  EXPECT_EQ(GetHardwareRecord().memory, 16);
}

TEST(SystemInfoTest, HardwareRecordAndVersionFromTheMachine) {
  ScopedRoot root;
  root.WriteMachineJson({{"architecture", "x64"},
                         {"native_architecture", "ARM64"},
                         {"memory", {{"installed_kib", 33554432}}},
                         {"windows_version", "10.0.22631"}});
  FakeCpu cpu = Amd();
  // The first brand leaf spells "AMD Ryzen 7" across its registers, and the NUL in ECX ends it.
  cpu.Leaf(0x80000002, {Word("AMD "), Word("Ryze"), Word("n 7\0"), 0});
  ScopedCpuidSource source(cpu.Source());
  const HardwareRecord r = GetHardwareRecord();
  EXPECT_GT(r.cpu_count, 0);
  // 33554432 KiB >> 20 is 32.
  EXPECT_EQ(r.memory, 32);
  EXPECT_EQ(r.architecture, "x64");
  EXPECT_EQ(r.machine_architecture, "ARM64");
  EXPECT_EQ(r.cpu_vendor, "AMD");
  EXPECT_EQ(r.cpu_brand, "AMD Ryzen 7");
  EXPECT_EQ(r.os_version, "10.0.22631");
  // The same machine gives two codes: the native test sees the ARM64 beneath, the plain one the
  // x64 system.
  EXPECT_EQ(GetNativeMachine(true), 12);
  EXPECT_EQ(GetNativeMachine(false), 9);

  root.WriteMachineJson({});
  EXPECT_EQ(GetOsVersionString(), "10.0.19045");  // the default
  // A number where a version text is expected makes the version unknown, unlike a missing key,
  // which gives the default.
  root.WriteMachineJson({{"windows_version", 10}});
  EXPECT_EQ(GetOsVersionString(), "");
}

TEST(SystemInfoTest, ArchitectureNames) {
  ScopedRoot root;
  const std::pair<const char*, const char*> cases[] = {
      {"x86_64", "x64"}, {"i686", "x86"},        {"aarch64", "ARM64"}, {"armv7l", "ARM"},
      {"ia64", "IA64"},  {"riscv64", "Unknown"}, {"", "Unknown"},
  };
  for (const auto& [machine, name] : cases) {
    root.WriteMachineJson({{"architecture", machine}});
    EXPECT_EQ(GetArchitectureName(false), name) << machine;
    EXPECT_EQ(GetArchitectureName(true), name) << machine;  // no emulation pinned
  }
  // An ARM64 machine is only reported as such through the native test.
  root.WriteMachineJson({{"architecture", "x86"}, {"native_architecture", "aarch64"}});
  EXPECT_EQ(GetArchitectureName(false), "x86");
  EXPECT_EQ(GetArchitectureName(true), "ARM64");
  // Only a native ARM64 is reported through the native test, so a 64-bit x86 machine beneath
  // changes nothing.
  root.WriteMachineJson({{"architecture", "x86"}, {"native_architecture", "x86_64"}});
  EXPECT_EQ(GetArchitectureName(true), "x86");
}

TEST(SystemInfoTest, BaseBoardMaker) {
  const std::pair<const char*, const char*> cases[] = {
      {"ASUSTeK COMPUTER INC.\n", "ASUSTeKCOMPUTERINC."},
      {"Manufacturer Gigabyte Manufacturer", "Gigabyte"},
      {"To be filled by O.E.M.", "TobefilledbyO.E.M."},
      {"ManuManufacturerfacturer", "Manufacturer"},  // one pass, left to right
      {"", ""},
  };
  // In the second row the spaces go first, leaving the word directly on both sides of "Gigabyte",
  // and both copies are then removed. Letter case and punctuation stay as they are.
  for (const auto& [raw, clean] : cases) {
    EXPECT_EQ(system_info_internal::CleanManufacturer(raw), clean) << raw;
  }
  ScopedRoot root;
  root.WriteMachineJson(
      {{"base_board",
        {{"manufacturer", "Micro-Star International Co., Ltd.\n"}, {"product", "MAG B550 TOMAHAWK (MS-7C91)"}}}});
  // Holds only while nothing in the process has filled the maker; the next call fills it through
  // the once-only path. The product keeps its spaces, because just the maker is cleaned.
  EXPECT_EQ(BaseBoardManufacturer(), "");
  EXPECT_EQ(GetBaseBoardInfo(), "Micro-StarInternationalCo.,Ltd.-MAG B550 TOMAHAWK (MS-7C91)");
  root.WriteMachineJson({{"base_board", {{"manufacturer", 7}}}});
  // A direct call queries the board again although the once-only fill is done, and an unusable
  // maker replaces the old text with an empty one.
  GetBaseBoardManufacturer();
  EXPECT_EQ(BaseBoardManufacturer(), "");  // not a string
}

TEST(SystemInfoTest, BaseBoardInfoWithoutFirmwareTablesIsTheMakerAlone) {
  ScopedRoot root;
  root.WriteMachineJson({{"base_board", nullptr}});
  // Without a board there is no dash either. The maker must not have been filled by an earlier
  // test in the same process.
  EXPECT_EQ(GetBaseBoardInfo(), "");
}

TEST(SystemInfoTest, ExeFileName) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"C:\\Program Files\\Corvane\\NuvarelInstaller.exe", u"NuvarelInstaller.exe"},
      {u"Z:\\opt/bin/NuvarelInstaller", u"NuvarelInstaller"},
      {u"C:\\dir\\", u""},
      {u"C:\\dir/", u""},
      {u"C:", u""},
  };
  // Both separators count and the later one wins, also when a path mixes them; a path ending in
  // either has no name.
  for (const auto& [path, name] : cases) EXPECT_EQ(ExeFileNameOf(path), name);
  // The running program is the test binary itself, seen as a path on drive Z:.
  EXPECT_EQ(GetExeFileName(), u"nuvarel_base_tests");
  EXPECT_EQ(GetExePath().substr(0, 3), u"Z:\\");
}

TEST(SystemInfoTest, SpecialFolderCacheDoesNotCacheFailures) {
  ScopedRoot root;
  const int documents = platform::special_folders::kCsidlPersonal;
  // The failed lookup must leave no entry behind, or the folder created next would not be found.
  EXPECT_EQ(GetSpecialFolderCached(documents), u"");  // no such folder yet
  const auto host = root.drive_c() / "Users" / platform::root::LoginUserName() / "Documents";
  std::filesystem::create_directories(host);
  const std::u16string path = GetSpecialFolderCached(documents);
  EXPECT_EQ(path, platform::special_folders::UserProfile() + u"\\Documents");
  std::filesystem::remove(host);
  // With the folder gone, the direct query fails while the cached one still gives the old path:
  // entries are not checked again.
  EXPECT_FALSE(GetSpecialFolderPath(documents).has_value());
  EXPECT_EQ(GetSpecialFolderCached(documents), path);  // a success stays cached
  EXPECT_EQ(GetSpecialFolderCached(platform::special_folders::kCsidlAppData),
            platform::special_folders::UserProfile() + u"\\AppData\\Roaming");
  EXPECT_EQ(GetSpecialFolderCached(0x3F), u"");  // unknown CSIDL
}

TEST(SystemInfoTest, CreateDirectoriesAndFileExists) {
  ScopedRoot root;
  EXPECT_FALSE(FileExists(u"C:\\a\\b\\c"));
  EXPECT_TRUE(CreateDirectories(u"C:\\a\\b\\c"));
  EXPECT_TRUE(std::filesystem::is_directory(root.drive_c() / "a" / "b" / "c"));
  EXPECT_TRUE(FileExists(u"C:\\a\\b\\c"));
  WriteHostFile(root.drive_c() / "file", "x");
  // The file was written as "file"; the lookup ignores letter case.
  EXPECT_TRUE(FileExists(u"C:\\FILE"));
  EXPECT_TRUE(CreateDirectories(u"C:\\file"));          // exists, as a file
  // A file in the middle of the chain blocks it, whereas the path of the file itself counted as
  // existing one line earlier.
  EXPECT_FALSE(CreateDirectories(u"C:\\file\\below"));  // cannot be made
  EXPECT_FALSE(CreateDirectories(u"Q:\\nowhere"));      // no such drive
}

class ExtractResourceTest : public ::testing::Test {
 protected:
  // Resource 103 of type CUSTOM is expected to hold exactly these bytes.
  std::string Expected() const {
    return ReadHostFile(std::string(NUVAREL_SOURCE_DIR) + "/platform/files/testdata/skin.zip");
  }
  uint32_t Extract(std::u16string_view path) {
    return ExtractResourceToFile(platform::resources::CurrentModule(), 103, path, u"CUSTOM");
  }
  // A member, so each test gets its own empty root, set up before the first Extract() and removed
  // with the fixture.
  ScopedRoot root_;
};

TEST_F(ExtractResourceTest, WritesTheResourceCreatingParents) {
  const std::u16string path = u"C:\\Users\\x\\Temp\\Corvane\\install-resources\\7za.dll";
  ASSERT_EQ(Extract(path), kErrorSuccess);
  const auto host = root_.drive_c() / "Users" / "x" / "Temp" / "Corvane" / "install-resources" / "7za.dll";
  EXPECT_EQ(ReadHostFile(host), Expected());
  // A second run replaces the file of the first.
  WriteHostFile(host, "stale content that is longer than the resource");
  ASSERT_EQ(Extract(path), kErrorSuccess);
  EXPECT_EQ(ReadHostFile(host), Expected());
  // The target is the only entry in its folder, so neither run left its temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host.parent_path()), {}), 1);
}

TEST_F(ExtractResourceTest, MissingEmptyOrBadArgumentsAreFailures) {
  using platform::resources::CurrentModule;
  struct Case {
    const char* what;
    platform::resources::ModuleHandle module;
    platform::resources::ResourceId name;
    std::u16string path;
    platform::resources::ResourceId type;
    uint32_t expected;
  };
  // Each row spoils one argument. The last two have a good resource and fail on the path: one has
  // no host path for its drive, the other no file name after the last separator.
  const Case cases[] = {
      {"missing name", CurrentModule(), 999, u"C:\\out\\a.bin", u"CUSTOM", kErrorResourceNameNotFound},
      {"missing type", CurrentModule(), 103, u"C:\\out\\a.bin", u"ZIPRES", kErrorResourceNameNotFound},
      {"empty resource", CurrentModule(), 104, u"C:\\out\\a.bin", u"CUSTOM", kErrorResourceDataNotFound},
      {"no module", nullptr, 103, u"C:\\out\\a.bin", u"CUSTOM", kErrorInvalidParameter},
      {"no path", CurrentModule(), 103, u"", u"CUSTOM", kErrorInvalidParameter},
      {"unmapped drive", CurrentModule(), 103, u"Q:\\a.bin", u"CUSTOM", kErrorPathNotFound},
      {"folder path", CurrentModule(), 103, u"C:\\out\\", u"CUSTOM", kErrorPathNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ExtractResourceToFile(c.module, c.name, c.path, c.type), c.expected);
    EXPECT_FALSE(std::filesystem::exists(root_.drive_c() / "out" / "a.bin"));
  }
}

TEST_F(ExtractResourceTest, DoesNotFollowALinkAtTheTarget) {
  const auto victim = root_.path() / "victim";
  WriteHostFile(victim, "precious");
  std::filesystem::create_directories(root_.drive_c() / "tmp");
  const auto link = root_.drive_c() / "tmp" / "7za.dll";
  std::filesystem::create_symlink(victim, link);
  // The entry at the target is the link itself, not a regular file, so the rename is refused with
  // 5.
  EXPECT_EQ(Extract(u"C:\\tmp\\7za.dll"), kErrorAccessDenied);
  EXPECT_EQ(ReadHostFile(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  // The link is alone in its folder: the temporary file, already written by then, was removed
  // after the refusal.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(link.parent_path()), {}), 1);
}

TEST_F(ExtractResourceTest, DoesNotClobberAFileOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  const auto target = root_.drive_c() / "tmp" / "7za.dll";
  WriteHostFile(target, "someone else's");
  // The test runs as user 0 and gives the file to 65534, so the owner comparison fails although
  // root could replace the file.
  ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  EXPECT_EQ(Extract(u"C:\\tmp\\7za.dll"), kErrorAccessDenied);
  EXPECT_EQ(ReadHostFile(target), "someone else's");
  struct stat st {};
  // lstat looks at the entry itself; the unchanged owner shows that the file was not replaced by
  // one of ours.
  ASSERT_EQ(lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // Nor a folder standing at the target.
  std::filesystem::create_directories(root_.drive_c() / "tmp" / "dir.dll");
  // The folder belongs to us, so here it is the type and not the owner that leads to the refusal.
  EXPECT_EQ(Extract(u"C:\\tmp\\dir.dll"), kErrorAccessDenied);
  EXPECT_TRUE(std::filesystem::is_directory(root_.drive_c() / "tmp" / "dir.dll"));
}

}  // namespace
}  // namespace base
