/*
 * Checks which fields of the environment record are worked out once per process and which are read
 * anew for each record. The tests write a machine description and registry values under a
 * ScopedRoot, install callbacks with SetEnvInfoSources and compare the record from BuildEnvInfo
 * with the lower-level readers. The machine part, the driver's answer and the installed sources
 * live in process-wide statics that the fixture does not reset, so some expectations hold only in
 * a process where no earlier test has filled them.
 */
#include "common/env_info/env_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/system/sysinfo.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

using testing_support::ScopedRoot;

constexpr char16_t kInstallPath[] = u"C:\\Program Files\\Corvane\\Nuvarel";

class EnvInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe"); }
  // GetChannelId looks under the key of kComponentOther, so the channel cases store their values
  // there.
  std::u16string ProductKey() const { return MultiInst::GetInstance().GetComponentKey(kComponentOther); }
  ScopedRoot root_;
};

// CPUID of an Intel processor with or without VMX, no hypervisor.
platform::sysinfo::CpuidSource IntelCpu(bool vmx) {
  // Leaf 0 names 1 as the highest leaf and spells the vendor in the order ebx, edx, ecx. Leaf 1
  // carries the VMX feature in bit 5 of ecx and leaves bit 31, the hypervisor bit, clear.
  return [vmx](uint32_t leaf, uint32_t) {
    platform::sysinfo::CpuidRegs r;
    if (leaf == 0) {
      r.eax = 1;
      r.ebx = 0x756e6547;  // "Genu"
      r.edx = 0x49656e69;  // "ineI"
      r.ecx = 0x6c65746e;  // "ntel"
    } else if (leaf == 1) {
      r.ecx = vmx ? (1u << 5) : 0;
    }
    return r;
  };
}

// The first record built in the process fills the static behind GetMachineInfo, so the drive, the
// locale and the graphics source must be in place before it. A record built earlier in the same
// process would have fixed other values.
TEST_F(EnvInfoTest, MachinePartIsComputedOnceAndCopiedIntoEveryRecord) {
  root_.WriteMachineJson(
      {{"drives", {{"C", {{"free_bytes", 123456789012ull}, {"ssd", true}}}}}, {"locale", "de_DE.UTF-8"}});
  base::SetEnvInfoSources({[] { return base::GraphicsNames{"Renderer X", "vendor-class"}; }, nullptr, nullptr});

  const EnvInfo first = base::BuildEnvInfo();
  EXPECT_EQ(first.max_disk_size, 123456789012ull);
  EXPECT_EQ(first.locale, "de-DE");
  EXPECT_EQ(first.graphics_model, "Renderer X");
  EXPECT_EQ(first.graphics_vendor, "vendor-class");
  EXPECT_EQ(first.guid, FarselClient::FarselDeviceId());
  const base::HardwareRecord hw = base::GetHardwareRecord();
  EXPECT_EQ(first.cpu_core_number, hw.cpu_count);
  EXPECT_EQ(first.physical_memory, hw.memory);
  EXPECT_EQ(first.architecture, hw.architecture);
  EXPECT_EQ(first.architecture_machine, hw.machine_architecture);
  EXPECT_EQ(first.cpu_vendor, hw.cpu_vendor);
  EXPECT_EQ(first.cpu_model, hw.cpu_brand);
  EXPECT_EQ(first.system_version, hw.os_version);

  // The machine changes; the machine part does not.
  root_.WriteMachineJson({{"drives", {{"C", {{"free_bytes", 5}, {"ssd", true}}}}}, {"locale", "fr_FR"}});
  base::SetEnvInfoSources({[] { return base::GraphicsNames{"Other", "other"}; }, nullptr, nullptr});
  const EnvInfo second = base::BuildEnvInfo();
  // Both the new record and the shared machine part keep the first answers: the free space stays
  // 123456789012 although drive C now reports 5.
  for (const EnvInfo* e : {&second, &base::GetMachineInfo()}) {
    EXPECT_EQ(e->max_disk_size, 123456789012ull);
    EXPECT_EQ(e->locale, "de-DE");
    EXPECT_EQ(e->graphics_model, "Renderer X");
    EXPECT_EQ(e->guid, first.guid);
  }
  // The region is read on every call.
  EXPECT_EQ(first.region, "DE");
  EXPECT_EQ(second.region, "FR");

  // Fields that never change, and the product channel this builder leaves.
  EXPECT_EQ(second.oem_type, 0);
  EXPECT_EQ(second.is_support_hyperv, 1);
  EXPECT_EQ(second.login_openid, "");
  EXPECT_EQ(second.login_type, "");
  EXPECT_FALSE(second.product_channel);
  // BuildEnvInfo fills the per-call fields in its own copy, so in the shared machine part they
  // keep the values an EnvInfo starts with.
  EXPECT_EQ(base::GetMachineInfo().client_type, -1);
  EXPECT_EQ(base::GetMachineInfo().vt_state, -2);

  // The record must survive being written as JSON text and read back, with the product channel
  // still unset.
  EXPECT_EQ(nlohmann::json::parse(nlohmann::json(second).dump()).get<EnvInfo>(), second);
}

TEST_F(EnvInfoTest, PerCallFieldsFollowTheRegistry) {
  const EnvInfo before = base::BuildEnvInfo();
  EXPECT_EQ(before.client_type, -1);
  EXPECT_EQ(before.media_channel, "2100100046");
  EXPECT_EQ(before.wuk_open_time, 0u);
  EXPECT_EQ(before.nuvarel_version, "1.0.0.0");
  EXPECT_EQ(before.image_version, "1.0.0.0");
  EXPECT_EQ(before.nubox_version, "5.10.1399.1196");
  EXPECT_EQ(before.is_auto_pre_download, 1);
  EXPECT_EQ(before.tavox, "");
  EXPECT_EQ(before.hyperv_state, base::IsHyperVActive());
  EXPECT_EQ(before.hyperv_env_state, base::IsHyperVComponentMissing());
  EXPECT_EQ(before.vt_state, base::IsVirtualizationUsable());  // not Windows 7

  // The channel is printed as unsigned. 3000000000 leaves GetChannelId as -1294967296, and the
  // cast in BuildEnvInfo turns it back into "3000000000"; 2^32 + 5 loses its high half and gives
  // "5".
  const struct {
    uint64_t stored;
    const char* text;
  } channels[] = {{3000000000ull, "3000000000"}, {(uint64_t{1} << 32) | 5, "5"}, {2100100046, "2100100046"}};
  for (const auto& c : channels) {
    ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, ProductKey(), u"ChannelId", c.stored));
    EXPECT_EQ(base::BuildEnvInfo().media_channel, c.text);
  }
  ASSERT_TRUE(SetClientType(3));
  // A number is stored under the name first, so the string written next has to replace the type as
  // well as the data.
  ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(kComponentClient),
                                  u"Version", 0));
  ASSERT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetComponentKey(kComponentClient),
                                   u"Version", u"5.30.1.7"));
  // The id source is asked for each record, so one installed after a first build takes effect at
  // once, unlike a graphics source.
  base::SetEnvInfoSources({nullptr, [] { return std::string(36, 'a'); }, nullptr});
  const EnvInfo after = base::BuildEnvInfo();
  EXPECT_EQ(after.client_type, 3);
  EXPECT_EQ(after.nuvarel_version, "5.30.1.7");
  EXPECT_EQ(after.tavox, std::string(36, 'a'));
}

TEST_F(EnvInfoTest, InstallTimeIsTheFoldersBirthTimeInEveryTimeZone) {
  ASSERT_TRUE(MultiInst::GetInstance().SetInstallPath(kInstallPath));
  // The path is registered, but statx finds nothing there, and the time is 0.
  EXPECT_EQ(base::BuildEnvInfo().wuk_install_time, 0u);  // no folder on disk

  ASSERT_TRUE(platform::fs::CreateDirectories(kInstallPath));
  const auto host = platform::fs::ToHostPath(kInstallPath);
  ASSERT_TRUE(host);
  struct statx stx {};
  ASSERT_EQ(statx(AT_FDCWD, host->c_str(), 0, STATX_BTIME | STATX_CTIME, &stx), 0);
  // A file system without birth times gives the folder's change time.
  const auto birth = static_cast<uint64_t>((stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_ctime.tv_sec);

  // The last zone keeps daylight saving all year.
  for (const char* tz : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "XST-3XDT-4,J1/0,J365/25"}) {
    // tzset makes the C library take up the new zone. The seconds go from statx into the record
    // without passing through local time, so the result must not move.
    setenv("TZ", tz, 1);
    tzset();
    EXPECT_EQ(base::BuildEnvInfo().wuk_install_time, birth) << tz;
  }
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_LE(birth, now);
  // The folder was made a moment ago, so ten minutes of slack are ample, yet a time that lies an
  // hour back would still fail.
  EXPECT_GE(birth + 600, now);
}

// A folder whose file system keeps no birth time still has an install time:
// its change time, which the making of the folder set.
TEST_F(EnvInfoTest, InstallTimeIsTheChangeTimeWhereTheFileSystemKeepsNoBirthTime) {
  // The case needs a file system without birth times, and the host's /proc serves as one. Where
  // the kernel reports a birth time for it, the fallback cannot be reached this way and the test
  // is skipped.
  struct statx stx {};
  ASSERT_EQ(statx(AT_FDCWD, "/proc", AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx), 0);
  if (stx.stx_mask & STATX_BTIME) GTEST_SKIP() << "this kernel's /proc keeps birth times";
  ASSERT_TRUE(stx.stx_mask & STATX_CTIME);
  ASSERT_GT(stx.stx_ctime.tv_sec, 0);

  ASSERT_TRUE(MultiInst::GetInstance().SetInstallPath(u"Z:\\proc"));  // drive Z: is the host's "/"
  EXPECT_EQ(base::BuildEnvInfo().wuk_install_time, static_cast<uint64_t>(stx.stx_ctime.tv_sec));
}

TEST_F(EnvInfoTest, OpenMarketWhileTheStoreClientRuns) {
  // Clients that other tests run at the same time do not count.
  root_.WriteMachineJson({{"process_scope", "root"}});
  EXPECT_EQ(base::BuildEnvInfo().is_open_market, 0);
  // A program whose file name differs from "NuvarelStore.exe" only in case.
  const std::filesystem::path store = root_.path() / "nuvarelstore.EXE";
  // The running process takes its name from the file, so a copy of the test child under this name
  // stands in for the store client.
  std::filesystem::copy_file(testing_support::TestChildPath(), store);
  auto child = testing_support::StartTestChild({"wait"}, store);
  ASSERT_TRUE(child);
  // The child must be up before the record is built, or the process lookup could come too early
  // and give 0.
  ASSERT_EQ(child->ReadLine(), "ready");
  EXPECT_EQ(base::BuildEnvInfo().is_open_market, 1);
}

TEST_F(EnvInfoTest, OnWindows7WithoutVirtualizationTheDriverIsNeverAsked) {
  // Version 6.1 selects the Windows 7 branch of VtState, the only one that turns to the driver.
  root_.WriteMachineJson({{"windows_version", "6.1.7601"}});
  platform::sysinfo::ScopedCpuidSource cpu(IntelCpu(false));
  std::atomic<int> asked = 0;
  // The source would answer true, so a call to it would show twice: in the count and as a state of
  // 1. VtState returns 0 before that, because the processor reports no VMX.
  base::SetEnvInfoSources({nullptr, nullptr, [&] {
                             ++asked;
                             return std::optional<bool>(true);
                           }});
  EXPECT_EQ(base::BuildEnvInfo().vt_state, 0);
  EXPECT_EQ(asked, 0);
}

// The first build stores the answer false as 0 in a static cache, and the second returns it
// without calling the source. The count of 1 therefore needs a process in which the cache has not
// been filled before.
TEST_F(EnvInfoTest, OnWindows7TheDriverIsAskedOnce) {
  root_.WriteMachineJson({{"windows_version", "6.1.7601"}});
  platform::sysinfo::ScopedCpuidSource cpu(IntelCpu(true));
  std::atomic<int> asked = 0;
  base::SetEnvInfoSources({nullptr, nullptr, [&] {
                             ++asked;
                             return std::optional<bool>(false);
                           }});
  EXPECT_EQ(base::BuildEnvInfo().vt_state, 0);
  EXPECT_EQ(base::BuildEnvInfo().vt_state, 0);
  EXPECT_EQ(asked, 1);
}

// No driver source is installed here, so the first question leaves the cache at -1. A source or an
// answer kept from another test in the same process would give a different state.
TEST_F(EnvInfoTest, OnWindows7ADriverWithoutAnswerGivesUndetermined) {
  root_.WriteMachineJson({{"windows_version", "6.1.7601"}});
  platform::sysinfo::ScopedCpuidSource cpu(IntelCpu(true));
  EXPECT_EQ(base::BuildEnvInfo().vt_state, -1);
}

}  // namespace
