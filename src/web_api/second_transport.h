// The second HTTP transport of the installer's web requests: a post or a
// download that failed over libcurl is repeated once here, over an HTTP
// stack that shares nothing with libcurl (platform/http_fallback).
//
// Until that stack is wired in, both answer at once with no response
// (status 0) and error kSecondTransportMissing, which callers judge like
// any failed transfer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/web_client/response.h"

namespace second_transport {

// ERROR_NOT_SUPPORTED: no second stack in this build.
inline constexpr int32_t kSecondTransportMissing = 50;

// POST of body to url with no content type; the reply body is kept.
web_client::Response Post(const std::string& url, const std::string& body);
// GET of url into the file at a Windows path.
web_client::Response Download(const std::string& url, std::u16string_view file_path);

}  // namespace second_transport
