// What the machine id is made of, read from Linux's own descriptions of the
// hardware under a root folder ("/" on a real machine, a fixture tree in
// tests):
//
//   network adapters  <root>/sys/class/net/<name>/{address,type,ifindex},
//                     device (absent for virtual adapters), device/subsystem
//                     (the bus), wireless or phy80211 (a wireless adapter)
//   disks             <root>/sys/block/<name>: dev ("major:minor"), device
//                     (absent for loop, RAM and mapped devices), the udev
//                     database <root>/run/udev/data/b<major>:<minor>
//                     (ID_SERIAL_SHORT, ID_MODEL, ID_REVISION), and
//                     device/serial (or serial), device/model,
//                     device/rev (or device/firmware_rev)
//   processor brand   <root>/proc/cpuinfo, the first "model name"
//
// Nothing here fails: a missing fact is an empty or absent result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ZVMacID {

using MacAddress = std::array<uint8_t, 6>;

// Used when no adapter has an address: 1A-2B-3C-4D-5E-6F.
inline constexpr MacAddress kFallbackMac = {0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};

// The primary adapter's address. Adapters are looked at in the kernel's
// order (ifindex) and ranked: 0 a wired PCI adapter, 1 a wireless one, 2 a
// wired one on another bus, 3 anything else (virtual adapters). The first
// adapter with a non-zero address is taken whatever its rank; a later one
// replaces it only when it is wired Ethernet or PPP and ranked strictly
// better. None when no adapter has a non-zero address.
std::optional<MacAddress> GetPrimaryMac(const std::string& root);

// The primary adapter's address, else kFallbackMac. (There is no NetBIOS to
// ask between the two on Linux.)
MacAddress GetMacByNetBios(const std::string& root);

// 12 lower-case hexadecimal digits, no separators.
std::string FormatMac(const MacAddress& mac);

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string revision;
};

// The identity of the first of at most 16 disks (in name order) that
// answers, by the first method that gives one: the udev database (accepted
// when it has a serial), then the kernel's attributes (accepted when the
// serial's first or twentieth character is a letter or digit; the serial
// decoded with FlipAndDecode, flipped).
std::optional<DiskIdentity> GetDiskIdentity(const std::string& root);

// A descriptor string: read as hexadecimal digit pairs when it is one (a
// blank counts as the digit 0; an odd last digit is dropped; a pair that is
// not a printable character, or zero, ends it as not hexadecimal), else as
// it stands (empty when it holds a character that is not printable); with
// flip, the characters of each pair are exchanged (an odd last character is
// lost); blanks trimmed at both ends; at most 255 characters.
std::string FlipAndDecode(std::string_view text, bool flip);

// The processor's brand text; empty when unknown.
std::string ReadCpuBrand(const std::string& root);

}  // namespace ZVMacID
