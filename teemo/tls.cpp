#include "teemo/tls.h"

#include <filesystem>
#include <optional>

#include "common/base/encoding.h"
#include "platform/files/fs.h"

namespace teemo {

std::shared_ptr<const platform::ca_bundle::Bundle> LoadCaBundle(const Options& options) {
  if (options.ca_bundle_path.empty()) return nullptr;
  const std::optional<std::filesystem::path> host = platform::fs::ToHostPath(base::Utf8ToWide(options.ca_bundle_path));
  // A path that names no file is read as one that cannot be read.
  return platform::ca_bundle::Bundle::Read(host ? host->string() : std::string());
}

}  // namespace teemo
