/*
 * Answers two processor feature queries and says false to any other number. The firmware question
 * goes straight to sysinfo; the address translation question takes a boolean from the machine
 * facts first and otherwise scans /proc/cpuinfo through CpuinfoReportsSlat.
 */
#include "platform/system/processor_feature.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/files/host_files.h"
#include "platform/machine/machine.h"
#include "platform/system/sysinfo.h"

namespace platform::processor {
namespace {

// Compares whole words after the colon, so "ept" does not match inside a longer flag such as
// "ept_ad". The prefix must stand at the start of the line, which is why "vmx flags" needs a call
// of its own.
bool Listed(std::string_view cpuinfo, std::string_view line_prefix, std::string_view a, std::string_view b) {
  std::istringstream in{std::string(cpuinfo)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(line_prefix)) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    std::string word;
    while (words >> word) {
      if (word == a || word == b) return true;
    }
  }
  return false;
}

}  // namespace

bool CpuinfoReportsSlat(std::string_view cpuinfo) {
  // Newer kernels list the VMX features on a line of their own.
  return Listed(cpuinfo, "flags", "ept", "npt") || Listed(cpuinfo, "vmx flags", "ept", "npt");
}

bool IsProcessorFeaturePresent(uint32_t feature) {
  if (feature == kPfVirtFirmwareEnabled) return sysinfo::VirtualizationFirmwareEnabled();
  if (feature != kPfSecondLevelAddressTranslation) return false;
  const auto facts = machine::Facts();
  if (facts.is_object()) {
    const auto it = facts.find("second_level_address_translation");
    // A pinned value that is not a boolean is passed over, and the kernel's text decides.
    if (it != facts.end() && it->is_boolean()) return it->get<bool>();
  }
  std::ifstream in(host::Path("/proc/cpuinfo"), std::ios::binary);
  std::string text;
  char buffer[65536];
  // A short last read fails the stream, but gcount still tells how many bytes to keep. A file that
  // does not open leaves the text empty, which reads as absent.
  while (in && text.size() < (16u << 20)) {
    in.read(buffer, sizeof(buffer));
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return CpuinfoReportsSlat(text);
}

}  // namespace platform::processor
