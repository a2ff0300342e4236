/*
 * Reads PCI devices from sysfs. ListDevicesOfClass walks the device directory and parses each
 * slot's attribute files through HexAttr; the driver name it finds can be passed to
 * DriverModuleVersion, and the whole record to HardwareId.
 */
#include "platform/system/pci.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/files/host_files.h"

namespace platform::pci {
namespace {

constexpr std::string_view kDevicesDir = "/sys/bus/pci/devices";

// A sysfs number such as "0x10de".
std::optional<uint32_t> HexAttr(const std::string& slot, const char* name) {
  const auto text = host::ReadLine(std::string(kDevicesDir) + "/" + slot + "/" + name);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with("0x") || s.starts_with("0X")) s.remove_prefix(2);
  // Eight hex digits are the most that fit in 32 bits.
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole text must be digits, so "10zz" is refused and not read as 0x10.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A driver or module name becomes part of a path: plain names only.
bool IsPlainName(const std::string& name) {
  // With no slash and no dot names, the path built from the name stays directly below /sys/module.
  return !name.empty() && name.size() < 64 && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::vector<Device> ListDevicesOfClass(uint8_t base_class) {
  std::vector<Device> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(host::Path(kDevicesDir), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    Device d;
    d.slot = entry.path().filename().string();
    const auto cls = HexAttr(d.slot, "class");
    const auto vendor = HexAttr(d.slot, "vendor");
    const auto device = HexAttr(d.slot, "device");
    // The base class is the top byte of the 24 bits: 0x030000 >> 16 = 0x03.
    if (!cls || !vendor || !device || (*cls >> 16) != base_class) continue;
    d.class_code = *cls & 0xFFFFFF;
    d.vendor = static_cast<uint16_t>(*vendor);
    d.device = static_cast<uint16_t>(*device);
    // Subsystem ids and revision are optional: an unreadable one becomes 0 and the device is still
    // listed.
    d.subsystem_vendor = static_cast<uint16_t>(HexAttr(d.slot, "subsystem_vendor").value_or(0));
    d.subsystem_device = static_cast<uint16_t>(HexAttr(d.slot, "subsystem_device").value_or(0));
    d.revision = static_cast<uint8_t>(HexAttr(d.slot, "revision").value_or(0));
    std::error_code link_ec;
    // The link is read but not followed; the last part of its target is the driver's name, and a
    // missing link leaves the name empty.
    const auto driver = std::filesystem::read_symlink(entry.path() / "driver", link_ec);
    if (!link_ec) d.driver = driver.filename().string();
    out.push_back(std::move(d));
  }
  // Directory iteration has no defined order, so slots are sorted as text.
  std::sort(out.begin(), out.end(), [](const Device& a, const Device& b) { return a.slot < b.slot; });
  return out;
}

std::optional<std::string> DriverModuleVersion(const std::string& driver) {
  if (!IsPlainName(driver)) return std::nullopt;
  auto text = host::ReadLine("/sys/module/" + driver + "/version");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

std::string HardwareId(const Device& d) {
  char text[64];
  // SUBSYS puts the subsystem device before its vendor. The field widths are fixed by the integer
  // types, so the text is 44 characters long and fits the buffer.
  std::snprintf(text, sizeof text, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", d.vendor, d.device,
                d.subsystem_device, d.subsystem_vendor, d.revision);
  return text;
}

}  // namespace platform::pci
