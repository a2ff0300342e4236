/*
 * Checks how the detector picks between user and machine registry values and what it reports when
 * neither exists. Each test prepares the registry under a scoped root, then takes the detector and
 * compares its fields with the report keys that read them. The detector is loaded once per process
 * and keeps its values, so each test needs a process in which it has not been used yet.
 */
#include "common/probes/graphic_info.h"

#include <gtest/gtest.h>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/probes/env_probe.h"
#include "platform/store/registry.h"
#include "testing/scoped_root.h"

namespace {

// These paths have to equal what the detector builds from the environment key for the product name
// given to Init in SetUp.
const std::u16string kOpengl = u"SOFTWARE\\Corvane\\Nuvarel\\Env\\GraphicInfo\\NuvarelAssistant.exe";
const std::u16string kDxdiag = u"SOFTWARE\\Corvane\\Nuvarel\\Env\\GraphicInfo\\dxdiag.exe";

// The ASSERT macros return from the function they stand in, so the helper has to be void; a
// failure ends the helper, not the calling test.
void WriteDword(base::RegRoot root, const std::u16string& key, std::u16string_view name, uint32_t value) {
  platform::registry::Key k;
  ASSERT_TRUE(platform::registry::CreateKey(root, key, platform::registry::KEY_ALL_ACCESS, &k) == 0);
  ASSERT_TRUE(k.SetValue(name, platform::registry::REG_DWORD,
                         std::string_view(reinterpret_cast<const char*>(&value), sizeof(value))) == 0);
}

class GraphicInfo : public ::testing::Test {
 protected:
  // The fixture's members are constructed before SetUp runs, so the scoped root is already in
  // place when the environment is initialised.
  void SetUp() override { MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe"); }
  testing_support::ScopedRoot root_;
};

TEST_F(GraphicInfo, UserValuesFirstMachineValuesWhenEmptyOrZero) {
  // Text: HKCU empty string falls through to HKLM; a text in HKCU wins.
  EXPECT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kOpengl, u"OpenglRenderer", u""));
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kOpengl, u"OpenglRenderer", u"Mesa Intel(R) UHD Graphics 630"));
  EXPECT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, kOpengl, u"OpenglVendor", u"Intel"));
  // This value is a decoy: if the machine's vendor won, the class would be NVIDIA although the
  // renderer names Intel.
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kOpengl, u"OpenglVendor", u"NVIDIA Corporation"));
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kOpengl, u"OpenglVersion", u"4.6 (Core Profile) Mesa 22.3.6"));
  // Numbers: 0 in HKCU falls through; a REG_DWORD reads as absent.
  EXPECT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kOpengl, u"OpenglMajorVersion", 0));
  EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kOpengl, u"OpenglMajorVersion", 4));
  WriteDword(HKEY_LOCAL_MACHINE, kOpengl, u"OpenglMinorVersion", 6);
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, kDxdiag, u"OpenglDriverVersion", u"31.0.101.2111"));
  EXPECT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, kDxdiag, u"GraphicCardCount", 2));

  // The detector is first touched here, after all writes; an earlier call would have loaded it
  // without them.
  const GraphicInfoDetector& g = GraphicInfoDetector::GetInstance();
  EXPECT_EQ(g.opengl_renderer, "Mesa Intel(R) UHD Graphics 630");
  EXPECT_EQ(g.opengl_vendor, "Intel");
  EXPECT_EQ(g.vendor_class, "Intel");
  EXPECT_EQ(g.opengl_major, 4);
  // The 6 was written as a REG_DWORD, which the 64-bit read treats as absent, leaving 0.
  EXPECT_EQ(g.opengl_minor, 0);
  EXPECT_EQ(g.card_count, 2);
  EXPECT_EQ(ReadEnvProbe("graphics_type"), "Mesa Intel(R) UHD Graphics 630");
  EXPECT_EQ(ReadEnvProbe("graphics_vendor"), "Intel");
  EXPECT_EQ(ReadEnvProbe("opengl_version"), "4.6 (Core Profile) Mesa 22.3.6");
  EXPECT_EQ(ReadEnvProbe("graphics_driver_version"), "31.0.101.2111");
  EXPECT_EQ(ReadEnvProbe("graphics_card_count"), "2");
  // A known key without a stored value gives empty text, not nullopt.
  EXPECT_EQ(ReadEnvProbe("second_graphics_type"), "");
}

TEST_F(GraphicInfo, NothingStoredGivesEmptyTextsUnknownVendorAndOneCard) {
  GraphicInfoDetector& g = GraphicInfoDetector::GetInstance();
  EXPECT_EQ(g.opengl_renderer, "");
  EXPECT_EQ(g.vendor_class, "UNKNOWN");
  EXPECT_EQ(g.card_count, 1);
  EXPECT_EQ(ReadEnvProbe("graphics_card_count"), "1");
  // Loading the values does not set the flag; only FetchOpenglInfo does.
  EXPECT_FALSE(g.fetched());
  g.FetchOpenglInfo();
  EXPECT_TRUE(g.fetched());
}

}  // namespace
