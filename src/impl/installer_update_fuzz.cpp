// The installer policy reply, as the web API sends it: any body gives a
// record or none, never an exception or a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/impl/installer_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  const auto info = ParseInstallerPolicyReply(std::string(reinterpret_cast<const char*>(data), size), &error);
  if (info && !error.empty()) __builtin_trap();
  return 0;
}
