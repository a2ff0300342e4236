// Names of PCI vendors and devices from the PCI ID database (Debian's pci.ids
// in /usr/share/misc, read through host_files). The database is a text of
// vendor lines ("10de  NVIDIA Corporation"), device lines below them (one
// tab, id, two spaces, name) and subsystem lines (two tabs), then class
// sections starting with "C ", which are not read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::pci {

inline constexpr std::string_view kPciIdsPath = "/usr/share/misc/pci.ids";

struct Names {
  std::string vendor;  // empty when the vendor is not listed
  std::string device;  // empty when the device is not listed under it
};

// Looks the pair up in a database text; nothing found gives two empty names.
Names LookupNames(std::string_view database, uint16_t vendor, uint16_t device);

// The same in the machine's database; two empty names when it is missing.
Names LookupNames(uint16_t vendor, uint16_t device);

}  // namespace platform::pci
