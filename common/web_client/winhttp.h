// The fallback HTTP transport: repeats a download or a web-API post over the
// second HTTP stack (platform/net/http_fallback, independent of libcurl) after a
// libcurl transfer failed. It takes the user's proxy from the emulated
// "Internet Settings" when a direct connection fails, makes up to three
// attempts, and reports every request to the request monitor. Every request
// has a total time for all its attempts and ends early when its caller
// stops.
//
// web_client::winhttp::Get and Post are the fallback entry points for every
// caller (component and newer-installer downloads, the installer-policy,
// client-update and app-information posts, the window's pictures).
//
// Unlike the system service it stands for, it verifies certificates and host
// names (as the libcurl layer does), speaks only http and https, streams a
// download to its file instead of holding it, reads Content-Length as 64 bits,
// and judges each attempt on its own (an error of a failed attempt does not
// outlive a successful retry).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/web_client/response.h"

namespace web_client::winhttp {

// Error numbers of requests refused before any traffic.
inline constexpr uint32_t kErrorPathNotFound = 3;       // empty url
inline constexpr uint32_t kErrorNotEnoughMemory = 8;    // a reply body above kMaxBodyBytes
inline constexpr uint32_t kErrorInvalidParameter = 87;  // a method other than GET or POST

// Largest reply body a post keeps in memory (downloads go to their file).
inline constexpr uint64_t kMaxBodyBytes = 64u << 20;

using ProgressFunction = std::function<void(double percent)>;

// Limits of one request over the fallback, all its attempts together: a
// total time (0: the kind's default below) and the caller's stop, asked from
// another thread about every 100 ms (empty: never stopped); the process-wide
// stop (platform/process/process_stop.h) stops every request too. A request past
// its time ends with ERROR_WINHTTP_TIMEOUT (12002), a stopped one with
// ERROR_WINHTTP_OPERATION_CANCELLED (12017); neither is tried again.
// A speed floor (floor_bytes_per_second above 0) ends a request that
// receives fewer bytes than floor_bytes_per_second over a whole
// floor_window, also one that receives nothing, with ERROR_WINHTTP_TIMEOUT:
// a server that trickles cannot hold it until its total time.
struct Control {
  std::chrono::milliseconds total{0};
  std::function<bool()> stopped;
  int64_t floor_bytes_per_second = 0;
  std::chrono::milliseconds floor_window{0};
};
inline constexpr std::chrono::milliseconds kDefaultPostTotal{30 * 1000};
inline constexpr std::chrono::milliseconds kDefaultGetTotal{60 * 60 * 1000};

// One request to one url; used for one Send, then read and destroyed.
class WinHttpTransfer {
 public:
  // Receives the body of each response as it arrives: on_start when a
  // response begins (a retry starts the body over), then its pieces. Either
  // may return false to stop the transfer; the transfer then ends with
  // ERROR_WINHTTP_OPERATION_CANCELLED and the sink tells its own error.
  struct BodySink {
    std::function<bool()> on_start;
    std::function<bool(const char* data, size_t size)> on_data;
  };

  WinHttpTransfer(std::u16string url, ProgressFunction progress);

  // With a sink the body goes there and response_bytes stays empty;
  // without, it is kept (at most kMaxBodyBytes).
  void SetBodySink(BodySink sink) { sink_ = std::move(sink); }
  void SetRequestBody(std::string body) { request_body_ = std::move(body); }
  // Request header lines, each ended by CR LF.
  void SetExtraHeaders(std::u16string headers) { extra_headers_ = std::move(headers); }
  // The total time of the next Send (from its start) and the stop check.
  void SetControl(std::chrono::milliseconds total, std::function<bool()> stopped) {
    total_ = total;
    stopped_ = std::move(stopped);
  }
  // The speed floor of the next Send (Control); bytes_per_second 0: none.
  void SetFloor(int64_t bytes_per_second, std::chrono::milliseconds window) {
    floor_bytes_per_second_ = bytes_per_second;
    floor_window_ = window;
  }

  // Performs the request: method "GET" or "POST" (lower case accepted);
  // decode turns the kept body into response_text by the charset.
  void Send(bool decode, std::u16string_view method);

  // The status as text, "404" when no response arrived.
  std::u16string GetStatusCode() const;
  // Calls the progress function with received * 100 / content length, when
  // both are set.
  void ReportProgress(uint64_t received) const;

  const std::u16string& response_headers() const { return response_headers_; }
  const std::u16string& response_text() const { return response_text_; }
  const std::string& response_bytes() const { return response_bytes_; }
  const std::u16string& charset() const { return charset_; }
  uint64_t content_length() const { return content_length_; }
  uint32_t last_error() const { return last_error_; }
  // Attempts made by the last Send.
  int attempts() const { return attempts_; }

  static constexpr int kAttempts = 3;
  static constexpr char16_t kUserAgent[] = u"nuvarel_install";

 private:
  void OnResponse(int status, const std::string& raw_headers);
  void Decode();

  std::u16string url_;
  ProgressFunction progress_;
  BodySink sink_;
  std::u16string response_headers_;
  std::u16string response_text_;
  std::u16string charset_ = u"utf-8";
  std::string response_bytes_;
  uint64_t received_ = 0;
  uint64_t content_length_ = 0;
  std::string request_body_;
  std::u16string extra_headers_;
  uint32_t last_error_ = 0;
  std::u16string status_text_;
  int attempts_ = 0;
  std::chrono::milliseconds total_{0};  // 0: no limit of its own
  std::function<bool()> stopped_;
  int64_t floor_bytes_per_second_ = 0;
  std::chrono::milliseconds floor_window_{0};
};

// Reads the charset ("charset=...", as written) and the Content-Length
// (0 when absent or beyond 64 bits) of a raw header block.
std::u16string HeaderCharset(std::u16string_view headers);
uint64_t HeaderContentLength(std::u16string_view headers);

// GET of url streamed into the file at save_path (Windows path, created or
// truncated when the first body byte arrives; an empty body creates no
// file). header and http_code as received (404 without a response); body
// stays empty. A file that cannot be opened or written stops the transfer
// with errno in error_code.
Response Get(std::u16string_view url, std::u16string_view save_path, ProgressFunction progress,
             const Control& control = {});
Response Get(const std::string& url, std::u16string_view save_path, ProgressFunction progress,
             const Control& control = {});

// POST of body with "Content-Length", "Content-Type" (content_type, may be
// empty) and "Raz-Access-Businessid: pc_wuk"; the reply decoded by its
// charset and returned as UTF-8. No device id, no signature.
Response Post(const std::string& url, const std::string& body, const std::string& content_type,
              const Control& control = {});

}  // namespace web_client::winhttp
