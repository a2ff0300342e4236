#include "teemo/tls.h"

#include "common/base/encoding.h"
#include "common/curl_setup/shared_options.h"
#include "platform/fs.h"

namespace teemo {

std::string LoadCaBundle(const Options& options) {
  if (options.ca_bundle_path.empty()) return std::string();
  std::string pem;
  if (!platform::fs::ReadFile(base::Utf8ToWide(options.ca_bundle_path), &pem, curl_setup::kMaxPemBytes)) {
    return std::string();
  }
  return pem;
}

}  // namespace teemo
