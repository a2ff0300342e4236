// The install configuration of an install source, from the web API.
#pragma once

#include <cstdint>
#include <string>

// Posts {"source_id": id} signed to "/v3/dider_get_install_source" on the web
// API (the test host when the API debug switch is on) and returns the reply's
// text member "source"; empty on any failure, which is logged. A reply with
// an error status (400 or above) or a failed transfer counts as no answer;
// the request has `timeout_ms` to connect and in all (0: the web client's
// connect and total limits).
std::string GetInstallSource(const std::string& source_id, int32_t timeout_ms = 0);
