// Measures one single request and reports it as the analytics event
// "cgi_monitor": url, kind, elapsed time, and on failure what was sent and
// what came back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/report/reporter.h"
#include "common/web_client/response.h"

namespace web_client {

class CgiMonitor {
 public:
  // A download of url: method "Download", body "null".
  explicit CgiMonitor(std::string url);
  // A post of body to url: method "Post". Only the body's first
  // kMaxReportedBodyBytes (cut at a character boundary) are kept, followed
  // by "...(<size> bytes)" when it was longer.
  CgiMonitor(std::string url, std::string_view body);
  // The upload of a file of file_size bytes to url: method "Post"; the body
  // reported is "(file of <size> bytes)", never the file's bytes, which may
  // be private.
  static CgiMonitor ForUpload(std::string url, uint64_t file_size);

  // Builds the parameters (failure: status above 399 or a transport error;
  // the body is not looked at) and sends the event. Never fails its caller.
  void Report(const Response& response);

  // The six parameters of every report, "cgi_request_result" "0"; takes one
  // number from the process-wide request counter.
  nuvarel_report::Params MakeParams();
  // MakeParams with "cgi_request_result" "-1" and the five failure
  // parameters; the monitor's body moves into "cgi_request_body".
  nuvarel_report::Params MakeFailureParams(const Response& response);

  static constexpr uint32_t kSamplingPerThousand = 1000;
  static constexpr size_t kMaxReportedBodyBytes = 4096;

  // A body as events and log lines carry it: whole when it has at most
  // kMaxReportedBodyBytes, else that many (cut at a character boundary)
  // followed by "...(<size> bytes)". A server's error page may be megabytes.
  static std::string ReportedBody(std::string_view body);

 private:
  int64_t start_ms_;
  std::string url_;
  const char* method_;
  std::string body_;
};

}  // namespace web_client
