// The extra certificate authorities of a download: the options' bundle, handed to the shared libcurl set-up
// (common/curl_setup/shared_options.h), which verifies every transfer
// against the system CA store plus these.
#pragma once

#include <memory>

#include "platform/net/ca_bundle.h"
#include "teemo/options.h"

namespace teemo {

// The bundle of options.ca_bundle_path (platform/net/ca_bundle.h); null when
// none is set. One that cannot be read or used fails every transfer.
std::shared_ptr<const platform::ca_bundle::Bundle> LoadCaBundle(const Options& options);

}  // namespace teemo
