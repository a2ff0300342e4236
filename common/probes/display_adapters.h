// The machine's display adapters: the PCI display controllers (class 0x03),
// in slot order, each with its Windows-form hardware id
// ("PCI\VEN_10DE&DEV_1C82&SUBSYS_…&REV_…"), its name from the PCI ID
// database and its driver module's version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum GpuVendor : int32_t {
  kGpuVendorOther = 0,
  kGpuVendorIntel = 1,
  kGpuVendorAmd = 2,
  kGpuVendorNvidia = 3,
  kGpuVendorQualcomm = 4,
};

struct DisplayAdapterInfo {
  GpuVendor vendor = kGpuVendorOther;
  std::u16string description;  // "<vendor name> <device name>" from pci.ids
  // Linux keeps no driver date; empty.
  std::u16string driver_date;
  std::u16string driver_version;  // the module's version; empty when it has none
  std::u16string device_id;       // four hex digits
  std::u16string vendor_id;       // four hex digits
};

std::vector<DisplayAdapterInfo> EnumDisplayAdapters();

// description(driver date), one line per adapter joined by "\n"; empty for
// no adapter.
std::u16string FormatAdapterEntry(const DisplayAdapterInfo& adapter);
std::u16string GetDisplayAdapterText();

// From a hardware id; the vendor markers are matched as written ("VEN_10DE"
// and so on, upper case), as are the hex ids after "VEN_" and "DEV_".
GpuVendor GetGpuVendorFromHardwareId(std::u16string_view hardware_id);
std::u16string ExtractPciVendorId(std::u16string_view hardware_id);
std::u16string ExtractPciDeviceId(std::u16string_view hardware_id);
