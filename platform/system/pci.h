// PCI devices as the kernel lists them in /sys/bus/pci/devices (through
// host_files, so a fixture tree can stand in), and the version of the module
// that drives one (/sys/module/<driver>/version).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::pci {

struct Device {
  std::string slot;  // "0000:01:00.0"
  uint16_t vendor = 0;
  uint16_t device = 0;
  uint16_t subsystem_vendor = 0;
  uint16_t subsystem_device = 0;
  uint32_t class_code = 0;  // 24 bits: base class, sub-class, interface
  uint8_t revision = 0;
  std::string driver;  // name of the bound driver; empty when none
};

// Devices whose base class is the given one (0x03: display controllers), in
// slot order; a device whose ids cannot be read is left out.
std::vector<Device> ListDevicesOfClass(uint8_t base_class);

// The version the driver module declares; nullopt for modules without one
// (most drivers built into the kernel's tree).
std::optional<std::string> DriverModuleVersion(const std::string& driver);

// Windows' first hardware id of the device:
// "PCI\VEN_10DE&DEV_1C82&SUBSYS_11BF1458&REV_A1" (upper-case hex).
std::string HardwareId(const Device& device);

}  // namespace platform::pci
