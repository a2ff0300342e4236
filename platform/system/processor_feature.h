// IsProcessorFeaturePresent for the two features the installer asks about.
// machine.json may pin them: "virtualization_firmware_enabled" (see sysinfo.h)
// and "second_level_address_translation": true|false.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::processor {

// PF_SECOND_LEVEL_ADDRESS_TRANSLATION and PF_VIRT_FIRMWARE_ENABLED.
inline constexpr uint32_t kPfSecondLevelAddressTranslation = 20;
inline constexpr uint32_t kPfVirtFirmwareEnabled = 21;

// True when the feature is present; false for the features not known here.
bool IsProcessorFeaturePresent(uint32_t feature);

// Whether a /proc/cpuinfo text lists extended or nested page tables ("ept"
// on Intel, "npt" on AMD) among the processor's flags.
bool CpuinfoReportsSlat(std::string_view cpuinfo);

}  // namespace platform::processor
