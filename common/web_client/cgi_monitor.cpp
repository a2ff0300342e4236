/*
 * Times a web transfer and turns its outcome into a "cgi_monitor" event. The constructors note the
 * start, and Report adds the request and response details only for a failure, then sends a random
 * sample. The event number comes from a counter shared by the process and advances for unsampled
 * events too.
 */
#include "common/web_client/cgi_monitor.h"

#include <atomic>
#include <chrono>
#include <random>
#include <utility>

namespace web_client {

namespace {

std::atomic<uint64_t> g_request_count{1};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string CgiMonitor::ReportedBody(std::string_view body) {
  if (body.size() <= CgiMonitor::kMaxReportedBodyBytes) return std::string(body);
  // body[cut] is the first byte left out. If it continues a character begun one byte earlier, one
  // step back drops that character whole.
  size_t cut = CgiMonitor::kMaxReportedBodyBytes;
  // Never split a UTF-8 sequence: step back over continuation bytes.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80; ++i) --cut;
  return std::string(body.substr(0, cut)) + "...(" + std::to_string(body.size()) + " bytes)";
}

CgiMonitor::CgiMonitor(std::string url)
    : start_ms_(NowMs()), url_(std::move(url)), method_("Download"), body_("null") {}

CgiMonitor::CgiMonitor(std::string url, std::string_view body)
    : start_ms_(NowMs()), url_(std::move(url)), method_("Post"), body_(ReportedBody(body)) {}

CgiMonitor CgiMonitor::ForUpload(std::string url, uint64_t file_size) {
  CgiMonitor monitor(std::move(url), std::string_view());
  monitor.body_ = "(file of " + std::to_string(file_size) + " bytes)";
  return monitor;
}

nuvarel_report::Params CgiMonitor::MakeParams() {
  const int64_t elapsed = NowMs() - start_ms_;
  nuvarel_report::Params params;
  params["cgi_request_url"] = url_;
  params["cgi_request_method"] = method_;
  // The system clock can be set back; a negative time would become a huge unsigned number.
  params["cgi_request_comsume"] = std::to_string(static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed));
  params["cgi_request_result"] = "0";
  params["type"] = "1";
  params["count"] = std::to_string(g_request_count.fetch_add(1));
  return params;
}

nuvarel_report::Params CgiMonitor::MakeFailureParams(const Response& response) {
  nuvarel_report::Params params = MakeParams();
  params["cgi_request_result"] = "-1";
  params["cgi_request_body"] = std::move(body_);
  // A monitor's failure is reported with its body once; a second report would carry an empty one.
  body_.clear();
  params["cgi_request_http_code"] = std::to_string(response.http_code);
  params["cgi_request_error_code"] = std::to_string(response.error_code);
  params["cgi_request_response_body"] = ReportedBody(response.body);
  params["cgi_request_response_header"] = response.header;
  return params;
}

void CgiMonitor::Report(const Response& response) {
  try {
    // Status 399 still counts as success, while a transfer error fails whatever the status.
    const bool failed = response.http_code > 399 || response.error_code != 0;
    nuvarel_report::Params params = failed ? MakeFailureParams(response) : MakeParams();
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<uint32_t> draw(1, 1000);
    // The draw includes both 1 and 1000, so a rate of 10 would send 10 in 1000.
    if (draw(engine) <= kSamplingPerThousand) {
      nuvarel_report::Reporter::GetInstance()->Report("cgi_monitor", params);
    }
  } catch (const std::exception&) {
    // Reporting never fails the transfer.
  }
}

}  // namespace web_client
