// The extra certificate authorities of a download: the PEM text of the
// options' bundle, handed to the shared libcurl set-up
// (common/curl_setup/shared_options.h), which verifies every transfer
// against the system CA store plus these.
#pragma once

#include <string>

#include "teemo/options.h"

namespace teemo {

// The PEM text of options.ca_bundle_path; empty when none is set or it
// cannot be read (the system store alone then decides).
std::string LoadCaBundle(const Options& options);

}  // namespace teemo
