// Deployment override files as anyone may write them: parsing never throws,
// and settings it accepts are accepted again unchanged when applied twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>

#include "common/deployment/deployment_settings.h"

namespace {

// Every field of the settings.
auto Fields(const deployment::Settings& s) {
  return std::tie(s.web_api.production_host, s.web_api.test_host, s.web_api.signing_key,
                  s.diagnosis_upload.production_host, s.diagnosis_upload.test_host, s.report_server.host,
                  s.report_server.port, s.report_server.public_key, s.sdk.app_key, s.sdk.debug_app_key,
                  s.support_group.number, s.support_group.link, s.feedback_page.host, s.feedback_page.static_host,
                  s.extra_ca_bundle, s.identity_library_folder);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const deployment::Settings base = deployment::Compiled();
  const std::optional<deployment::Settings> once = deployment::Parse(text, base);
  if (once) {
    const std::optional<deployment::Settings> twice = deployment::Parse(text, *once);
    if (!twice || Fields(*twice) != Fields(*once)) std::abort();
  }
  return 0;
}
