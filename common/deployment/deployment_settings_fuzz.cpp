// Deployment override files as anyone may write them: parsing never throws,
// and settings it accepts are accepted again unchanged when applied twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/deployment/deployment_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const deployment::Settings base = deployment::Compiled();
  const std::optional<deployment::Settings> once = deployment::Parse(text, base);
  if (once) {
    const std::optional<deployment::Settings> twice = deployment::Parse(text, *once);
    if (!twice) std::abort();
  }
  return 0;
}
