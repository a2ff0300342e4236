// GetSystemPowerStatus over the kernel's power-supply class
// (/sys/class/power_supply, read through host_files so a fixture tree can
// stand in). The record keeps the Windows fields and their special values.
#pragma once

#include <cstdint>

namespace platform::power {

inline constexpr uint8_t kAcOffline = 0;
inline constexpr uint8_t kAcOnline = 1;
inline constexpr uint8_t kUnknownByte = 255;
inline constexpr uint8_t kBatteryHigh = 1;
inline constexpr uint8_t kBatteryLow = 2;
inline constexpr uint8_t kBatteryCritical = 4;
inline constexpr uint8_t kBatteryCharging = 8;
inline constexpr uint8_t kNoSystemBattery = 128;
inline constexpr uint32_t kUnknownTime = 0xFFFFFFFF;

struct SystemPowerStatus {
  uint8_t ac_line_status = kUnknownByte;
  uint8_t battery_flag = kUnknownByte;
  uint8_t battery_life_percent = kUnknownByte;
  uint8_t system_status_flag = 0;                  // battery saver; Linux has no such switch
  uint32_t battery_life_time = kUnknownTime;       // seconds, on battery
  uint32_t battery_full_life_time = kUnknownTime;  // seconds to full, charging
};

// Fills *status from the power supplies; false (status untouched) when the
// class folder cannot be read. System batteries are the supplies of type
// "Battery" whose scope is not "Device" (a mouse or a headset is not one).
// The AC line is online when a "Mains" supply (or a USB supply) is online;
// with no mains supply, it is offline while a battery discharges and online
// otherwise, as a desktop without battery reports.
bool GetSystemPowerStatus(SystemPowerStatus* status);

}  // namespace platform::power
