/*
 * Lists the PCI display devices and turns each into a DisplayAdapterInfo, then joins them into
 * text on request. Vendor and ids are read back out of the hardware id string, by the same
 * functions that callers can use on ids of their own, while name and driver version are looked up
 * from the device. Nothing is cached, so each call lists the devices again.
 */
#include "common/probes/display_adapters.h"

#include <fmt/format.h>

#include "common/base/encoding.h"
#include "platform/system/pci.h"
#include "platform/system/pci_ids.h"

namespace {

constexpr uint8_t kDisplayClass = 0x03;

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// The four hex digits after the first "<marker>" that has four, as the
// expression "<marker>([0-9A-Fa-f]{4})" finds them.
std::u16string HexAfter(std::u16string_view id, std::u16string_view marker) {
  // A marker without four hex digits after it is passed over and the search goes on:
  // "VEN_QCOM&VEN_5143" gives "5143". A marker at the very end leaves a short view, which the size
  // check rejects before any digit is read.
  for (size_t pos = id.find(marker); pos != std::u16string_view::npos; pos = id.find(marker, pos + 1)) {
    const std::u16string_view digits = id.substr(pos + marker.size(), 4);
    if (digits.size() == 4 && IsHex(digits[0]) && IsHex(digits[1]) && IsHex(digits[2]) && IsHex(digits[3])) {
      return std::u16string(digits);
    }
  }
  return {};
}

// Falls back step by step when names are missing: with neither name, 0x10de and 0x1c82 give "PCI
// device 10de:1c82"; with the vendor's name alone, that name is followed by "device 1c82".
std::string Describe(const platform::pci::Device& d) {
  const platform::pci::Names names = platform::pci::LookupNames(d.vendor, d.device);
  if (names.vendor.empty() && names.device.empty()) {
    return fmt::format("PCI device {:04x}:{:04x}", d.vendor, d.device);
  }
  if (names.device.empty()) return fmt::format("{} device {:04x}", names.vendor, d.device);
  if (names.vendor.empty()) return names.device;
  return names.vendor + " " + names.device;
}

}  // namespace

// The markers are looked for anywhere in the id, and the order of the tests decides, not the
// position in the text.
GpuVendor GetGpuVendorFromHardwareId(std::u16string_view id) {
  if (id.find(u"VEN_10DE") != std::u16string_view::npos) return kGpuVendorNvidia;
  if (id.find(u"VEN_1002") != std::u16string_view::npos) return kGpuVendorAmd;
  if (id.find(u"VEN_8086") != std::u16string_view::npos) return kGpuVendorIntel;
  if (id.find(u"VEN_5143") != std::u16string_view::npos) return kGpuVendorQualcomm;
  // This marker is not hexadecimal, so the vendor is recognised here while ExtractPciVendorId
  // returns an empty string for the same id.
  if (id.find(u"VEN_QCOM") != std::u16string_view::npos) return kGpuVendorQualcomm;
  return kGpuVendorOther;
}

// "PCI\VEN_10DE&DEV_1C82" gives "10DE" here and "1C82" below, with the case of the digits kept;
// without a match both return an empty string.
std::u16string ExtractPciVendorId(std::u16string_view id) { return HexAfter(id, u"VEN_"); }
std::u16string ExtractPciDeviceId(std::u16string_view id) { return HexAfter(id, u"DEV_"); }

std::vector<DisplayAdapterInfo> EnumDisplayAdapters() {
  std::vector<DisplayAdapterInfo> adapters;
  for (const platform::pci::Device& d : platform::pci::ListDevicesOfClass(kDisplayClass)) {
    const std::u16string hardware_id = base::Utf8ToWide(platform::pci::HardwareId(d));
    DisplayAdapterInfo info;
    info.vendor = GetGpuVendorFromHardwareId(hardware_id);
    info.description = base::Utf8ToWide(Describe(d));
    info.driver_version = base::Utf8ToWide(platform::pci::DriverModuleVersion(d.driver).value_or(""));
    info.device_id = ExtractPciDeviceId(hardware_id);
    info.vendor_id = ExtractPciVendorId(hardware_id);
    adapters.push_back(std::move(info));
  }
  return adapters;
}

std::u16string FormatAdapterEntry(const DisplayAdapterInfo& adapter) {
  // The brackets stay when the date is empty, as it is for adapters from EnumDisplayAdapters: the
  // entry then ends in "()".
  return adapter.description + u"(" + adapter.driver_date + u")";
}

std::u16string GetDisplayAdapterText() {
  std::u16string text;
  for (const DisplayAdapterInfo& adapter : EnumDisplayAdapters()) {
    // An entry holds at least its brackets, so text is non-empty after the first one and the
    // newline only goes between entries.
    if (!text.empty()) text += u"\n";
    text += FormatAdapterEntry(adapter);
  }
  return text;
}
