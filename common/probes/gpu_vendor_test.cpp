#include "common/probes/gpu_vendor.h"

#include <gtest/gtest.h>

namespace {

TEST(GpuVendor, ClassifiesByWholeWordWithoutCase) {
  struct {
    const char* vendor;
    const char* renderer;
    const char* want;
  } cases[] = {
      {"NVIDIA Corporation", "NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", "NVIDIA"},
      // The first maker in the order wins, whichever text names the other.
      {"NVIDIA Corporation", "AMD Radeon RX 580", "NVIDIA"},
      {"ATI Technologies Inc.", "Radeon RX 580 Series", "AMD"},
      {"AMD", "AMD Radeon Graphics (renoir, LLVM 15.0.6, DRM 3.49, 6.1.0-18-amd64)", "AMD"},
      {"X.Org", "AMD Radeon(TM) Vega 8 Graphics", "AMD"},
      {"Intel", "Mesa Intel(R) UHD Graphics 630 (CFL GT2)", "Intel"},
      // Fault mended: "ATI" inside CORPORATION is no word, and case does not matter.
      {"INTEL CORPORATION", "", "Intel"},
      {"nvidia", "", "NVIDIA"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      // Letters of a maker inside another word name no maker.
      {"Intelligent Systems", "Deviation renderer", "UNKNOWN"},
      {"microsoft corporation", "GDI Generic", "Microsoft"},
      {"Microsoft Corporation", "Microsoft Basic Render Driver", "Microsoft"},
      {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"", "", "UNKNOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyGpuVendor(c.vendor, c.renderer), c.want) << c.vendor << " / " << c.renderer;
  }
}

TEST(GpuVendor, MicrosoftIsASubstringWithoutCase) {
  EXPECT_TRUE(IsMicrosoftVendor("XMICROSOFTX"));
  EXPECT_FALSE(IsMicrosoftVendor("Micro soft"));
  EXPECT_TRUE(ContainsNoCaseA("abc", ""));
  EXPECT_FALSE(ContainsNoCaseA("", "a"));
}

}  // namespace
