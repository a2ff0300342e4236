// Certificate verification for every HTTPS transfer of the downloader: the
// peer and its host name are checked against the system CA store plus the
// certificates of an optional extra PEM bundle.
#pragma once

#include <curl/curl.h>

#include <string>

#include "teemo/options.h"

namespace teemo {

// The PEM text of options.ca_bundle_path; empty when none is set or it
// cannot be read (the system store alone then decides).
std::string LoadCaBundle(const Options& options);

// Turns verification on for the handle; extra_ca_pem (may be null or empty)
// must outlive the handle's transfers. False when an option is refused.
bool ApplyTlsVerification(CURL* curl, const std::string* extra_ca_pem);

}  // namespace teemo
