/*
 * Derives the device id in two steps: it finds a text that identifies the machine, trying several
 * sources in turn, then hashes it with a fixed key. An empty text from one source means moving on
 * to the next.
 */
#include "common/report/farsel_device_id.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>

#include "platform/machine.h"

namespace {

// Application key of the hash: devices get an id of their own for this
// product that cannot be turned back into the machine id or matched with
// the ids other programs derive from it.
constexpr std::string_view kDeviceIdKey = "nuvarel.installer.device-id.v1";

std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string ReadSmallFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::string text(256, '\0');
  // A file shorter than 256 bytes makes the read fail, yet gcount still gives the bytes that
  // arrived.
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  return Trim(std::move(text));
}

std::string MachineId() {
  const auto facts = platform::machine::Facts();
  if (auto it = facts.find("machine_id"); it != facts.end() && it->is_string()) {
    std::string pinned = Trim(it->get<std::string>());
    if (!pinned.empty()) return pinned;
  }
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::string id = ReadSmallFile(path);
    if (!id.empty()) return id;
  }
  // Zero-filled and offered one byte short, so the name stays terminated even if it is cut.
  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0) return host.data();
  return "unknown-machine";
}

}  // namespace

std::string FarselClient::DeviceIdFromMachineId(std::string_view machine_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), kDeviceIdKey.data(), static_cast<int>(kDeviceIdKey.size()),
            reinterpret_cast<const unsigned char*>(machine_id.data()), machine_id.size(), digest, &length) ||
      length < 16) {
    return std::string(32, '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives two digits, high half first: 0xa7 becomes "a7".
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string FarselClient::FarselDeviceId() {
  // Initialised once, even with concurrent first callers; a machine id changed later has no effect
  // until the process restarts.
  static const std::string id = DeviceIdFromMachineId(MachineId());
  return id;
}
