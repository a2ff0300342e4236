// Single HTTP(S) requests over the libcurl easy interface: JSON posts to the
// web API, one-file downloads and the multipart upload. Each call makes its
// own handle, runs synchronously on the caller's thread, reports itself to
// the request monitor and never throws; callers judge the Response.
//
// Every transfer verifies the server's certificate and host name against
// the system's CA store plus the deployment settings' extra CA bundle,
// speaks only http and https (redirects included) and never takes a proxy
// from the environment.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/web_client/response.h"

namespace web_client::curl {

struct CurlSlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlSlistPtr = std::unique_ptr<curl_slist, CurlSlistFree>;

// Largest reply body and header text kept; a bigger reply fails the
// transfer with CURLE_WRITE_ERROR.
inline constexpr size_t kMaxBodyBytes = 64u << 20;
inline constexpr size_t kMaxHeaderBytes = 1u << 20;
// Largest file UploadFile sends; a larger one fails with
// CURLE_FILESIZE_EXCEEDED and no request.
inline constexpr uint64_t kMaxUploadBytes = 256u << 20;

// libcurl's process-wide set-up, made before the program's entry: all
// features, and the proxy variables removed from the environment, so that
// neither libcurl nor the programs the installer starts take a proxy from
// them. Each GlobalInit is balanced by one GlobalCleanup.
void GlobalInit();
void GlobalCleanup();
// Starts building, on a thread of its own, what the first HTTPS request
// verifies its peer with (the system's authorities and the deployment's
// extra ones), so that start-up work goes on meanwhile.
void PrepareVerification();
// Unsets "http_proxy", "https_proxy", "HTTP_PROXY" and "HTTPS_PROXY".
void RemoveProxyVariables();

// While one lives, every transfer its thread starts ends with
// CURLE_ABORTED_BY_CALLBACK as soon as `stopped` answers true; libcurl asks
// it about once a second, more often while data flows, and the wait for the
// host's address asks it every 50 ms. The install job guards its requests
// with it so that a stop does not wait for a stalled server or name server.
// Guards nest; the innermost one counts. The process-wide stop
// (platform/process/process_stop.h) ends every transfer the same way, guarded or
// not.
class ScopedAbortCheck {
 public:
  explicit ScopedAbortCheck(std::function<bool()> stopped);
  ~ScopedAbortCheck();
  ScopedAbortCheck(const ScopedAbortCheck&) = delete;
  ScopedAbortCheck& operator=(const ScopedAbortCheck&) = delete;

 private:
  std::function<bool()> stopped_;
  const std::function<bool()>* outer_;
};

// Limits of a post whose caller gives none (0): every web-API request has
// both, so a server that accepts and never answers cannot hold its caller.
inline constexpr uint32_t kDefaultConnectTimeoutMs = 5000;
inline constexpr uint32_t kDefaultTimeoutMs = 10000;

// One POST of body with the given header lines (borrowed); follows redirects.
// Time-outs are milliseconds, 0 takes the default limit above; an empty
// proxy uses none.
Response Post(const std::string& url, const curl_slist* headers, const std::string& body, uint32_t connect_timeout_ms,
              uint32_t timeout_ms, const std::string& proxy);

// Post with the web API's standard headers: no Content-Type, Content-Length,
// "Raz-Access-Businessid: pc_wuk" and "Raz-Access-Guid: <device id>".
Response PostJson(const std::string& url, const std::string& body, uint32_t connect_timeout_ms, uint32_t timeout_ms);

// GET of url straight into the file (Windows path, created or truncated).
// Follows redirects; the file holds the last response's body. A file that
// cannot be opened gives the errno in error_code and no request. Time-outs
// as for Post.
Response DownloadFile(const std::string& url, std::u16string_view file_path, uint32_t timeout_ms,
                      uint32_t connect_timeout_ms = 0);

// Multipart POST of the whole file as the part "file" (file name "data"),
// after the two text parts "cache-control:" and "content-type:". The reply
// body is read and dropped. A stop requested through `stop` ends the
// transfer within about a second with CURLE_ABORTED_BY_CALLBACK.
Response UploadFile(const std::string& url, std::u16string_view file_path, std::stop_token stop = {});

// One line "name: value" per entry, in map order; null for an empty map.
CurlSlistPtr MakeCurlSlist(const std::map<std::string, std::string>& headers);

// libcurl sinks: append size * count bytes to the Response's body / header.
size_t OnWriteBody(char* data, size_t size, size_t count, void* result);
size_t OnWriteHeader(char* data, size_t size, size_t count, void* result);

// Debug dump: the request as a curl command and the response as JSON.
std::string FormatCurlCommand(const std::string& url, const curl_slist* headers, const std::string& body);
std::string ResponseToJson(const Response& response);
// Writes "[BackendReportLog]request:...,\nresponse:..." to standard error and
// the program log when the HKLM value "DEV_enable_backend_debug" under the
// product key is the 64-bit number 1 (read once per process).
void PrintBackendReportLog(const std::string& request, const std::string& response);

}  // namespace web_client::curl
