/*
 * Reads a network address, a disk identity and the processor brand from the text files Linux keeps
 * under a root folder. Adapters are listed, classified and sorted, and GetPrimaryMac then walks
 * them in that order keeping one choice. Disks are listed once and tried by two methods, the
 * second only when the first fails for all of them. Attribute texts pass through FlipAndDecode,
 * udev values do not. No state is kept between calls, so each call reads the files again.
 */
#include "farsel_sdk/src/report/machine_id/machine_facts.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace ZVMacID {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDisks = 16;
constexpr size_t kMaxDescriptorLength = 255;
// The interface types the adapter choice knows (as the system's adapter list
// numbers them): only wired Ethernet and PPP may replace an earlier choice.
constexpr int kTypeOther = 1, kTypeEthernet = 6, kTypePpp = 23, kTypeWireless = 71;
// Kernel hardware types (linux/if_arp.h).
constexpr int kArpEther = 1, kArpPpp = 512, kArpLoopback = 772;

// The first line of a small file, without its line end; empty when missing.
std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The error_code overload makes a path that cannot be examined count as absent instead of
// throwing.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

std::optional<MacAddress> ParseMac(const std::string& text) {
  MacAddress mac{};
  unsigned bytes[6];
  char end = 0;
  // The trailing %c catches surplus text: "00:11:22:33:44:55" converts six items and is accepted,
  // while a longer address such as "00:11:22:33:44:55:66" converts seven and is refused.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                  &bytes[5], &end) != 6) {
    return std::nullopt;
  }
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(bytes[i]);
  return mac;
}

bool IsZero(const MacAddress& mac) {
  return std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; });
}

// A lower rank is better, and 3 is the worst. An all-zero mac stands for an address that was
// missing or could not be parsed.
struct Adapter {
  long index = 0;
  MacAddress mac{};
  int type = kTypeOther;
  int rank = 3;
};

Adapter DescribeAdapter(const fs::path& folder) {
  Adapter adapter;
  // A missing file reads as empty text, which strtol turns into 0, so such an adapter sorts ahead
  // of those with a positive index.
  adapter.index = std::strtol(ReadLine(folder / "ifindex").c_str(), nullptr, 10);
  adapter.mac = ParseMac(ReadLine(folder / "address")).value_or(MacAddress{});
  const long arp_type = std::strtol(ReadLine(folder / "type").c_str(), nullptr, 10);
  const bool wireless = Exists(folder / "wireless") || Exists(folder / "phy80211");
  const bool physical = Exists(folder / "device");
  std::error_code error;
  // The link's last component names the bus: a target ending in "bus/pci" gives "pci". An
  // unreadable link gives empty text, which ranks a wired adapter 2.
  const std::string bus = fs::read_symlink(folder / "device" / "subsystem", error).filename().string();
  // Wireless is tested before the hardware type because wireless adapters usually report the
  // Ethernet type as well; the other order would let them replace an earlier choice.
  if (wireless) {
    adapter.type = kTypeWireless;
  } else if (arp_type == kArpEther) {
    adapter.type = kTypeEthernet;
  } else if (arp_type == kArpPpp) {
    adapter.type = kTypePpp;
  }
  // A virtual adapter stays at 3 even when its type is Ethernet, so it can never be strictly
  // better than an earlier choice. A physical PPP adapter also keeps the default 3.
  if (!physical) {
    adapter.rank = 3;
  } else if (wireless) {
    adapter.rank = 1;
  } else if (arp_type == kArpEther) {
    adapter.rank = bus == "pci" ? 0 : 2;
  }
  return adapter;
}

std::vector<Adapter> ListAdapters(const std::string& root) {
  std::vector<Adapter> adapters;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(root) / "sys/class/net", error)) {
    if (std::strtol(ReadLine(entry.path() / "type").c_str(), nullptr, 10) == kArpLoopback) continue;
    adapters.push_back(DescribeAdapter(entry.path()));
  }
  // Directory order is unspecified and the choice depends on order, so the list is sorted by
  // number: index 2 comes before 10.
  std::sort(adapters.begin(), adapters.end(), [](const Adapter& a, const Adapter& b) { return a.index < b.index; });
  return adapters;
}

// The disks in name order: block devices with a device behind them.
std::vector<fs::path> ListDisks(const std::string& root) {
  std::vector<fs::path> disks;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(fs::path(root) / "sys/block", error)) {
    if (Exists(entry.path() / "device")) disks.push_back(entry.path());
  }
  // Sorting comes before the cut, so the same 16 disks are kept whatever order the directory
  // gives. Names compare as text: "sdaa" comes before "sdb".
  std::sort(disks.begin(), disks.end());
  if (disks.size() > kMaxDisks) disks.resize(kMaxDisks);
  return disks;
}

// The udev database's record of the disk: the values of its "E:" lines.
std::optional<DiskIdentity> FromUdev(const std::string& root, const fs::path& disk) {
  const std::string numbers = ReadLine(disk / "dev");
  if (numbers.empty()) return std::nullopt;
  std::ifstream in(fs::path(root) / "run/udev/data" / ("b" + numbers));
  DiskIdentity identity;
  std::string line;
  while (std::getline(in, line)) {
    // Each key includes its "=", so "E:ID_MODEL=" does not match a line starting
    // "E:ID_MODEL_ENC=". If a key repeats, the last line wins.
    const auto take = [&line](std::string_view key, std::string& into) {
      if (line.starts_with(key)) into = TrimRight(line.substr(key.size()));
    };
    take("E:ID_SERIAL_SHORT=", identity.serial);
    take("E:ID_MODEL=", identity.model);
    take("E:ID_REVISION=", identity.revision);
  }
  if (identity.serial.empty()) return std::nullopt;
  return identity;
}

std::string FirstLine(std::initializer_list<fs::path> paths) {
  for (const auto& path : paths) {
    // The first path that exists decides, even if its file is empty; later paths are not tried
    // then.
    if (Exists(path)) return ReadLine(path);
  }
  return {};
}

// The kernel's attributes of the disk, read as a storage descriptor is.
std::optional<DiskIdentity> FromAttributes(const fs::path& disk) {
  const std::string serial = FirstLine({disk / "device/serial", disk / "serial"});
  const auto alnum = [&serial](size_t i) {
    return i < serial.size() && std::isalnum(static_cast<unsigned char>(serial[i]));
  };
  // Positions past the end count as no match, so an empty serial is refused. A serial padded on
  // the left to 20 characters still passes through its last one.
  if (!alnum(0) && !alnum(19)) return std::nullopt;
  DiskIdentity identity;
  identity.serial = FlipAndDecode(serial, true);
  identity.model = FlipAndDecode(ReadLine(disk / "device/model"), false);
  identity.revision = FlipAndDecode(FirstLine({disk / "device/rev", disk / "device/firmware_rev"}), false);
  return identity;
}

// The cast matters: a negative char passed to isprint is undefined behaviour.
bool IsPrintable(char c) { return std::isprint(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return 0;
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "4142" gives "AB" and "41004243" gives "A", since pairs after the zero are checked but not
// added. "1234" is refused because 0x12 is not printable. Empty text decodes to empty text, not to
// a refusal.
std::optional<std::string> DecodeHexPairs(std::string_view text) {
  std::string decoded;
  bool ended = false;  // a zero character ends the text; the rest must still read
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == 0) {
      ended = true;
    } else if (!IsPrintable(c)) {
      return std::nullopt;
    } else if (!ended) {
      decoded += c;
    }
  }
  // The unpaired last character is dropped but must still be a digit or blank: "41424" gives "AB",
  // "4142x" is refused.
  if (text.size() % 2 == 1 && HexValue(text.back()) < 0) return std::nullopt;
  return decoded;
}

}  // namespace

std::optional<MacAddress> GetPrimaryMac(const std::string& root) {
  std::optional<Adapter> chosen;
  for (const Adapter& adapter : ListAdapters(root)) {
    // A choice without an address gives way to the next adapter, whatever its type or rank.
    if (!chosen || IsZero(chosen->mac)) {
      chosen = adapter;
    } else if ((adapter.type == kTypeEthernet || adapter.type == kTypePpp) && adapter.rank < chosen->rank) {
      // For example, a wireless adapter (rank 1) gives way to a later wired PCI one (0), but a
      // wired USB one (2) does not give way to a later wireless one, whose type rules it out.
      // Equal ranks keep the earlier adapter.
      chosen = adapter;
    }
  }
  if (!chosen || IsZero(chosen->mac)) return std::nullopt;
  return chosen->mac;
}

MacAddress GetMacByNetBios(const std::string& root) { return GetPrimaryMac(root).value_or(kFallbackMac); }

std::string FormatMac(const MacAddress& mac) {
  char text[13];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

std::optional<DiskIdentity> GetDiskIdentity(const std::string& root) {
  const std::vector<fs::path> disks = ListDisks(root);
  // The udev pass covers all disks before any attribute is read, so a second disk with a udev
  // serial wins over a first disk that has only attributes.
  for (const auto& disk : disks) {
    if (auto identity = FromUdev(root, disk)) return identity;
  }
  for (const auto& disk : disks) {
    if (auto identity = FromAttributes(disk)) return identity;
  }
  return std::nullopt;
}

std::string FlipAndDecode(std::string_view text, bool flip) {
  std::string result;
  if (const auto decoded = DecodeHexPairs(text)) {
    result = *decoded;
  } else if (std::all_of(text.begin(), text.end(), IsPrintable)) {
    result = text;
  }
  // Pairs are exchanged before trimming because padding counts in the pairing: " A1B" becomes "A
  // B1", whereas trimming first would leave "1A". "S1234" becomes "1S32".
  if (flip) {
    for (size_t i = 0; i + 1 < result.size(); i += 2) std::swap(result[i], result[i + 1]);
    // An odd last character trades places with the end of the text.
    if (result.size() % 2 == 1) result.pop_back();
  }
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!result.empty() && blank(result.back())) result.pop_back();
  const auto first = std::find_if_not(result.begin(), result.end(), blank);
  result.erase(result.begin(), first);
  // The cut follows the trimming, so outer blanks do not use up the 255 characters.
  if (result.size() > kMaxDescriptorLength) result.resize(kMaxDescriptorLength);
  return result;
}

std::string ReadCpuBrand(const std::string& root) {
  std::ifstream in(fs::path(root) / "proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The longer prefix passes over the separate "model" line. Returning at the first match leaves
    // the entries of further processors unread.
    if (!line.starts_with("model name")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return {};
    std::string brand = line.substr(colon + 1);
    if (!brand.empty() && brand.front() == ' ') brand.erase(0, 1);
    return brand;
  }
  return {};
}

}  // namespace ZVMacID
