// One headers-only request to a component's url after the downloader could
// not get the file's information: its libcurl result and HTTP status go
// into the failure's error event. The probe changes nothing else.
//
// It uses the product's shared libcurl set-up (certificates verified, http
// and https only, no proxy from the environment).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct ProbeOutcome {
  int32_t curl_code = 0;    // CURLcode of the transfer
  int32_t http_status = 0;  // 0 when no response came
};

// `stopped` (may be empty) is the caller's stop: it and the process stop
// end the probe, its host's lookup included, within about 50 ms; the probe
// then answers what libcurl gives an aborted transfer.
ProbeOutcome ProbeUrl(const std::string& url, const std::function<bool()>& stopped);
