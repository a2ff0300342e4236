/*
 * Makes version 4 GUID text from 16 bytes that a caller-chosen source fills, so the formatting
 * itself does not depend on getrandom.
 */
#include "farsel_sdk/src/report/client/guid.h"

#include <errno.h>
#include <fmt/format.h>
#include <sys/random.h>

namespace Farsel {

bool KernelRandom(uint8_t* bytes, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    // A call may deliver fewer bytes than asked, so each pass requests only the rest; a signal's
    // interruption is retried.
    const ssize_t n = getrandom(bytes + filled, size - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    filled += static_cast<size_t>(n);
  }
  return true;
}

std::string FormatGuid(const GuidBytes& b) {
  const uint32_t data1 = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  const unsigned data2 = (unsigned{b[4]} << 8) | b[5];
  // The mask makes room for the version: bytes FF FF become 4FFF. Likewise FF in b[8] becomes BF.
  const unsigned data3 = (((unsigned{b[6]} << 8) | b[7]) & 0x0FFF) | 0x4000;
  const unsigned data4_0 = (b[8] & 0x3F) | 0x80;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", data1, data2, data3,
                     data4_0, b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string NewGuidStringFrom(RandomSource source) {
  GuidBytes bytes{};
  if (source == nullptr || !source(bytes.data(), bytes.size())) return {};
  return FormatGuid(bytes);
}

}  // namespace Farsel
