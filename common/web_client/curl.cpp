#include "common/web_client/curl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/curl_setup/name_resolve.h"
#include "common/curl_setup/shared_options.h"
#include "common/deployment/deployment_settings.h"
#include "common/log/adapted_log.h"
#include "common/web_client/backend_debug.h"
#include "common/web_client/certificate_notice.h"
#include "common/web_client/cgi_monitor.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"
#include "platform/process/process_stop.h"

namespace web_client::curl {

namespace {

// Before the program's entry: libcurl with all features, and no proxy taken
// from the environment.
struct CurlGlobal {
  CurlGlobal() { GlobalInit(); }
  ~CurlGlobal() { GlobalCleanup(); }
};
const CurlGlobal g_curl_global;

struct EasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

struct MimeFree {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// The deployment's extra certificate authorities, as the start-up check
// read them.
std::shared_ptr<const platform::ca_bundle::Bundle> ExtraAuthorities() { return deployment::ExtraAuthorities(); }

using WriteFunction = size_t (*)(char*, size_t, size_t, void*);

// The options every transfer of the product shares (proxy: empty for none),
// plus its url, the header sink into the result, the body sink and the total
// time-out (0: not set).
void SetTransferOptions(CURL* handle, const std::string& url, Response* result, WriteFunction body_sink,
                        void* body_data, uint32_t timeout_ms, const std::string& proxy = std::string()) {
  curl_setup::ApplySharedOptions(handle, url, ExtraAuthorities(), proxy);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, result);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &OnWriteHeader);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, body_data);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, body_sink);
  if (timeout_ms != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
}

// The innermost ScopedAbortCheck of this thread; null when there is none.
thread_local const std::function<bool()>* t_abort_check = nullptr;

// What ends a transfer early: the process-wide stop, the thread's
// ScopedAbortCheck and the call's own stop.
struct StopCheck {
  const std::function<bool()>* scoped = t_abort_check;
  std::function<bool()> own;
  bool operator()() const {
    return platform::ProcessStopRequested() || (scoped != nullptr && *scoped && (*scoped)()) || (own && own());
  }
};

int AbortWhenStopped(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const StopCheck*>(user))() ? 1 : 0;
}

// A transfer whose server's certificate was refused: told with the host and
// port of the url it was refused for and OpenSSL's verdict.
void TellRefusal(CURL* handle) {
  long verify_result = X509_V_OK;
  curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  // libcurl marks a certificate it is judging with 1 (!X509_V_OK) and keeps
  // that mark when the chain held but the host name did not match.
  if (verify_result == X509_V_ERR_UNSPECIFIED) verify_result = X509_V_OK;
  char* url = nullptr;
  curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  if (parts && url != nullptr && curl_url_set(parts.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parts.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(parts.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    TellRefusedCertificate(host, static_cast<uint32_t>(std::strtoul(port, nullptr, 10)), verify_result);
  }
  curl_free(host);
  curl_free(port);
}

// A redirect libcurl would not follow (the url itself passed: only a
// redirect leads to a protocol refused here), logged with where it led: the
// error code alone says "unsupported protocol", also for an https transfer
// sent on to plain http.
void TellRefusedRedirect(CURL* handle, const std::string& url) {
  char* target = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &target) != CURLE_OK || target == nullptr || url == target) {
    return;
  }
  WriteToLogImpl("{}", fmt::format("[curl] {} was redirected to {}: refused (only http and https; after https, "
                                   "https only)",
                                   url, target));
}

// Limits of a transfer in milliseconds, 0 for none (libcurl's own connect
// limit then).
struct Limits {
  uint32_t connect_ms = 0;
  uint32_t total_ms = 0;
};

// Runs the transfer of url (through proxy, empty: none): its libcurl result
// and the last response's status (read also after a failure; 0 without a
// response). The host is looked up first, where a stop ends the wait
// (curl_setup/name_resolve.h); the limits count from before the lookup, as
// libcurl's own would.
void Perform(CURL* handle, Response* result, const std::string& url, const std::string& proxy, Limits limits,
             std::function<bool()> own_stop = {}) {
  using Clock = std::chrono::steady_clock;
  StopCheck stop;
  stop.own = std::move(own_stop);
  const Clock::time_point start = Clock::now();
  // libcurl's connect limit when none is given.
  constexpr uint32_t kCurlConnectMs = 300'000;
  const uint32_t connect_ms = limits.connect_ms != 0 ? limits.connect_ms : kCurlConnectMs;
  const uint32_t lookup_ms = limits.total_ms != 0 ? std::min(connect_ms, limits.total_ms) : connect_ms;
  curl_setup::ResolveList resolved;
  result->error_code = curl_setup::ResolveBeforeTransfer(
      handle, url, proxy, start + std::chrono::milliseconds(lookup_ms), [&stop] { return stop(); }, &resolved);
  if (result->error_code == CURLE_OK) {
    const auto spent =
        static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    const auto left = [spent](uint32_t limit) { return static_cast<long>(limit > spent ? limit - spent : 1); };
    if (limits.connect_ms != 0) curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, left(limits.connect_ms));
    if (limits.total_ms != 0) curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, left(limits.total_ms));
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &AbortWhenStopped);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &stop);
    result->error_code = curl_easy_perform(handle);
    if (result->error_code == CURLE_PEER_FAILED_VERIFICATION) TellRefusal(handle);
    if (result->error_code == CURLE_UNSUPPORTED_PROTOCOL) TellRefusedRedirect(handle, url);
  }
  long code = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  result->http_code = static_cast<int32_t>(code);
}

size_t WriteToFd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  const size_t total = size * count;
  size_t done = 0;
  while (done < total) {
    const ssize_t n = ::write(fd, data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done;  // short count: libcurl fails with CURLE_WRITE_ERROR
    done += static_cast<size_t>(n);
  }
  return total;
}

size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

ScopedAbortCheck::ScopedAbortCheck(std::function<bool()> stopped)
    : stopped_(std::move(stopped)), outer_(t_abort_check) {
  t_abort_check = &stopped_;
}

ScopedAbortCheck::~ScopedAbortCheck() { t_abort_check = outer_; }

void RemoveProxyVariables() {
  // libcurl reads the lower-case names and, except for http_proxy, the
  // upper-case ones too; children inherit either.
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(name);
}

void GlobalInit() {
  curl_global_init(CURL_GLOBAL_ALL);
  RemoveProxyVariables();
}

void GlobalCleanup() { curl_global_cleanup(); }

void PrepareVerification() { curl_setup::PrepareInBackground(ExtraAuthorities()); }

size_t OnWriteBody(char* data, size_t size, size_t count, void* result) {
  auto* response = static_cast<Response*>(result);
  const size_t total = size * count;
  if (response->body.size() + total > kMaxBodyBytes) return 0;
  response->body.append(data, total);
  return total;
}

size_t OnWriteHeader(char* data, size_t size, size_t count, void* result) {
  auto* response = static_cast<Response*>(result);
  const size_t total = size * count;
  if (response->header.size() + total > kMaxHeaderBytes) return 0;
  response->header.append(data, total);
  return total;
}

CurlSlistPtr MakeCurlSlist(const std::map<std::string, std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) {
    curl_slist* grown = curl_slist_append(list, (name + ": " + value).c_str());
    if (!grown) break;
    list = grown;
  }
  return CurlSlistPtr(list);
}

std::string FormatCurlCommand(const std::string& url, const curl_slist* headers, const std::string& body) {
  std::string header_text;
  for (const curl_slist* line = headers; line; line = line->next) header_text += fmt::format("-H \"{}\" ", line->data);
  return fmt::format("curl -X POST {} -d '{}' {}", header_text, body, url);
}

std::string ResponseToJson(const Response& response) {
  try {
    nlohmann::json j = {{"body", response.body},
                        {"header", response.header},
                        {"error_code", response.error_code},
                        {"http_code", response.http_code}};
    return j.dump();
  } catch (const std::exception&) {
    return {};
  }
}

void PrintBackendReportLog(const std::string& request, const std::string& response) {
  if (!IsBackendDebugEnabled()) return;
  const std::string text = fmt::format("[BackendReportLog]request:{},\nresponse:{}", request, response);
  std::fprintf(stderr, "%s\n", text.c_str());
  WriteToLogImpl("{}", text);
}

Response Post(const std::string& url, const curl_slist* headers, const std::string& body, uint32_t connect_timeout_ms,
              uint32_t timeout_ms, const std::string& proxy) {
  const std::string echo = FormatCurlCommand(url, headers, body);
  CgiMonitor monitor(url, body);
  Response result;
  Easy handle(curl_easy_init());
  if (!handle) {
    result.error_code = CURLE_FAILED_INIT;
  } else {
    CURL* h = handle.get();
    SetTransferOptions(h, url, &result, &OnWriteBody, &result, timeout_ms != 0 ? timeout_ms : kDefaultTimeoutMs, proxy);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, const_cast<curl_slist*>(headers));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const Limits limits{connect_timeout_ms != 0 ? connect_timeout_ms : kDefaultConnectTimeoutMs,
                        timeout_ms != 0 ? timeout_ms : kDefaultTimeoutMs};
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_ms));
    Perform(h, &result, url, proxy, limits);
    handle.reset();
  }
  monitor.Report(result);
  PrintBackendReportLog(echo, ResponseToJson(result));
  return result;
}

Response PostJson(const std::string& url, const std::string& body, uint32_t connect_timeout_ms, uint32_t timeout_ms) {
  curl_slist* list = nullptr;
  for (const std::string& line : {std::string("Content-Type: "), fmt::format("Content-Length: {}", body.size()),
                                  fmt::format("Raz-Access-Businessid: {}", "pc_wuk"),
                                  fmt::format("Raz-Access-Guid: {}", FarselClient::FarselDeviceId())}) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  CurlSlistPtr headers(list);
  const std::string echo = FormatCurlCommand(url, headers.get(), body);
  Response result = Post(url, headers.get(), body, connect_timeout_ms, timeout_ms, "");
  PrintBackendReportLog(echo, ResponseToJson(result));
  return result;
}

Response DownloadFile(const std::string& url, std::u16string_view file_path, uint32_t timeout_ms,
                      uint32_t connect_timeout_ms) {
  CgiMonitor monitor(url);
  Response result;
  int fd = platform::fs::Open(file_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    result.error_code = errno;
    return result;
  }
  Easy handle(curl_easy_init());
  if (!handle) {
    result.error_code = CURLE_FAILED_INIT;
  } else {
    CURL* h = handle.get();
    SetTransferOptions(h, url, &result, &WriteToFd, &fd, timeout_ms);
    // A download address may redirect (to http or https only, and after
    // https to https only, as every transfer allows); the file holds the
    // last response's body.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    if (connect_timeout_ms != 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_ms));
    Perform(h, &result, url, std::string(), Limits{connect_timeout_ms, timeout_ms});
    handle.reset();
  }
  ::close(fd);
  monitor.Report(result);
  return result;
}

Response UploadFile(const std::string& url, std::u16string_view file_path, std::stop_token stop) {
  Response result;
  Easy handle(curl_easy_init());
  std::string content;
  // An unreadable or empty file sends the form without its file part; a
  // file above the limit is not sent at all.
  bool too_large = false;
  uint64_t file_size = 0;
  if (platform::fs::ReadFile(file_path, &content, kMaxUploadBytes)) {
    file_size = content.size();
  } else {
    content.clear();
    file_size = platform::fs::FileSize(file_path).value_or(0);
    too_large = file_size > kMaxUploadBytes;
  }
  // The file may be a private archive: the monitor learns its size only.
  CgiMonitor monitor = CgiMonitor::ForUpload(url, file_size);
  if (!handle || too_large) {
    result.error_code = too_large ? CURLE_FILESIZE_EXCEEDED : CURLE_FAILED_INIT;
    monitor.Report(result);
    return result;
  }
  CURL* h = handle.get();
  std::unique_ptr<curl_mime, MimeFree> form(curl_mime_init(h));
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  if (!content.empty()) {
    part = curl_mime_addpart(form.get());
    curl_mime_name(part, "file");
    curl_mime_filename(part, "data");
    curl_mime_data(part, content.data(), content.size());
  }
  SetTransferOptions(h, url, &result, &DiscardBody, nullptr, 0);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
  // The token is asked at least once a second, also while the answer is
  // awaited.
  std::function<bool()> stopped;
  if (stop.stop_possible()) stopped = [&stop] { return stop.stop_requested(); };
  Perform(h, &result, url, std::string(), Limits{}, std::move(stopped));
  handle.reset();
  form.reset();
  monitor.Report(result);
  return result;
}

}  // namespace web_client::curl
