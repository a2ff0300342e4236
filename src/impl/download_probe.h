// One headers-only request to a component's url after the downloader could
// not get the file's information: its libcurl result and HTTP status go
// into the failure's error event. The probe changes nothing else.
//
// It uses the product's shared libcurl set-up (certificates verified, http
// and https only, no proxy from the environment).
#pragma once

#include <cstdint>
#include <string>

struct ProbeOutcome {
  int32_t curl_code = 0;    // CURLcode of the transfer
  int32_t http_status = 0;  // 0 when no response came
};

ProbeOutcome ProbeUrl(const std::string& url);
