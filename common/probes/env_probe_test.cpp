/*
 * Checks the probe table as a whole and the sources it gives to the environment record. Registry
 * values, machine facts and the product environment are set up under a scoped root first, then the
 * record is built or a source is called. The graphics detector behind the probes loads once per
 * process, so the graphics expectations hold only if nothing in the process has used it before the
 * test's own setup.
 */
#include "common/probes/env_probe.h"

#include <gtest/gtest.h>

#include <set>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "testing/scoped_root.h"

namespace {

TEST(EnvProbe, EveryKeyHasOneProbe) {
  std::set<std::string_view> keys;
  for (const EnvProbe* probe : EnvProbeTable()) {
    // insert reports false in its second member for a key already present, which exposes a key
    // claimed by two probes.
    for (const std::string_view key : probe->Keys()) EXPECT_TRUE(keys.insert(key).second) << key;
  }
  // This proves that the expected keys are present; a further key in the table would not fail
  // here.
  for (const char* key :
       {"graphics_type", "graphics_vendor", "opengl_version", "graphics_driver_version", "graphics_driver_publish_date",
        "graphics_card_count", "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
        "second_graphics_driver_publish_date", "opengl_demo_enable", "laptop", "ac_status", "security_software_type",
        "wifi"}) {
    EXPECT_TRUE(keys.count(key)) << key;
  }
  EXPECT_EQ(ReadEnvProbe("no_such_key"), std::nullopt);
}

TEST(EnvProbe, EnvironmentRecordTakesGraphicsNamesFromTheDetector) {
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  const std::u16string key = u"SOFTWARE\\Corvane\\Nuvarel\\Env\\GraphicInfo\\NuvarelAssistant.exe";
  // Both values have to be in the registry before BuildEnvInfo, because the first use of the
  // detector fixes its fields.
  EXPECT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, key, u"OpenglVendor", u"AMD"));
  EXPECT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, key, u"OpenglRenderer", u"AMD Radeon RX 580 Series"));
  base::SetEnvInfoSources(EnvInfoProbeSources());
  const EnvInfo info = base::BuildEnvInfo();
  EXPECT_EQ(info.graphics_vendor, "AMD");
  EXPECT_EQ(info.graphics_model, "AMD Radeon RX 580 Series");
}

TEST(EnvProbe, VirtualizationSourceOnAnEmulatedWindows7) {
  testing_support::ScopedRoot root;
  root.WriteMachineJson({{"windows_version", "6.1.7601"}, {"host_root", "host"}});
  // The flags name neither vmx nor svm, the CPU flags for hardware virtualization, so the source
  // answers false rather than nullopt.
  testing_support::WriteHostFile(root.path() / "host/proc/cpuinfo", "flags\t\t: fpu\n");
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  const auto sources = EnvInfoProbeSources();
  EXPECT_EQ(sources.vt_driver(), false);
  // Asked once: the answer stays even when the facts change.
  testing_support::WriteHostFile(root.path() / "host/proc/cpuinfo", "flags\t\t: vmx\n");
  EXPECT_EQ(sources.vt_driver(), false);
}

// On the machine the tests run on: the record with the probes plugged in.
TEST(EnvProbe, RealMachineRecord) {
  testing_support::ScopedRoot root;
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  base::SetEnvInfoSources(EnvInfoProbeSources());
  const EnvInfo info = base::BuildEnvInfo();
  std::cout << nlohmann::json(info).dump(2) << "\n";
  for (const EnvProbe* probe : EnvProbeTable()) {
    for (const std::string_view key : probe->Keys()) {
      // The demo check would start the client's checker in the background.
      if (key == "opengl_demo_enable") continue;
      // The values depend on the machine, so they are printed rather than compared.
      std::cout << key << " = " << probe->Read(key) << "\n";
    }
  }
  EXPECT_EQ(info.graphics_vendor, "UNKNOWN");  // nothing cached by the engine in a fresh root
  EXPECT_GT(info.cpu_core_number, 0);
  EXPECT_GT(info.physical_memory, 0);
}

}  // namespace
