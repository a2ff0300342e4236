/*
 * Checks the cpuinfo scan on literal texts, then the feature query with both answers pinned in
 * machine.json. The texts cover Intel and AMD flags, the separate VMX line, a line of another kind
 * that holds the same words, and empty input.
 */
#include "platform/system/processor_feature.h"

#include <gtest/gtest.h>

#include "testing/scoped_root.h"

namespace platform::processor {
namespace {

TEST(ProcessorFeature, SlatFromCpuinfoFlags) {
  struct Case {
    const char* cpuinfo;
    bool slat;
  } cases[] = {
      {"flags\t\t: fpu vme vmx ept vpid\n", true},
      {"flags\t\t: fpu svm npt lbrv\n", true},
      {"flags\t\t: fpu vmx\nvmx flags\t: vnmi preemption_timer ept vpid\n", true},
      {"flags\t\t: fpu vmx vpid\n", false},
      {"model name\t: ept npt\n", false},  // not a flags line
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CpuinfoReportsSlat(c.cpuinfo), c.slat) << c.cpuinfo;
}

TEST(ProcessorFeature, PinnedFacts) {
  testing_support::ScopedRoot root;
  root.WriteMachineJson({{"second_level_address_translation", true}, {"virtualization_firmware_enabled", false}});
  EXPECT_TRUE(IsProcessorFeaturePresent(kPfSecondLevelAddressTranslation));
  EXPECT_FALSE(IsProcessorFeaturePresent(kPfVirtFirmwareEnabled));
  // Both pins are flipped, so an answer kept from the first round or taken from the other
  // feature's key would fail here.
  root.WriteMachineJson({{"second_level_address_translation", false}, {"virtualization_firmware_enabled", true}});
  EXPECT_FALSE(IsProcessorFeaturePresent(kPfSecondLevelAddressTranslation));
  EXPECT_TRUE(IsProcessorFeaturePresent(kPfVirtFirmwareEnabled));
  // A number outside the two known features is false whatever the pins say.
  EXPECT_FALSE(IsProcessorFeaturePresent(12));
}

}  // namespace
}  // namespace platform::processor
