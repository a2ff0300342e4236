/*
 * Carries out downloads and posts over the fallback HTTP transport and turns the outcome into a
 * Response. Get and Post set up a WinHttpTransfer, call Send, then read status, headers, text and
 * error from it; the setters must run before Send, which copies their values into the request.
 * Send retries in a loop, and the transport calls back with the headers, then with the bytes,
 * which go to a sink (Get's file) or to a memory buffer (Post). One deadline, one speed floor and
 * one stop check span all attempts.
 */
#include "common/web_client/winhttp.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/base/encoding.h"
#include "common/deployment/deployment_settings.h"
#include "common/web_client/certificate_notice.h"
#include "common/web_client/cgi_monitor.h"
#include "common/web_client/winhttp_match.h"
#include "platform/files/fs.h"
#include "platform/machine/text.h"
#include "platform/net/http_fallback.h"
#include "platform/process/process_stop.h"

namespace web_client::winhttp {

namespace fb = platform::http_fallback;

namespace {

// Only the all-upper and all-lower spellings are accepted; "Get" yields nothing, and Send then
// fails with kErrorInvalidParameter.
std::optional<std::string> UpperMethod(std::u16string_view method) {
  if (method == u"GET" || method == u"get") return "GET";
  if (method == u"POST" || method == u"post") return "POST";
  return std::nullopt;
}

// "Name: value" lines ended by CR LF; a line without a colon is skipped.
std::vector<std::pair<std::string, std::string>> SplitHeaderLines(std::u16string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  const std::string lines = base::WideToUtf8(text);
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find("\r\n", pos);
    // A last line without CR LF still counts; pos then lands past the end and the loop stops.
    if (end == std::string::npos) end = lines.size();
    const std::string line = lines.substr(pos, end - pos);
    pos = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    // Only the first colon splits, so "A: b:c" gives "A" and "b:c". A name with nothing but spaces
    // after it is kept with an empty value.
    const size_t value = line.find_first_not_of(' ', colon + 1);
    headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
  }
  return headers;
}

bool StartsWithIgnoreCase(std::u16string_view text, std::u16string_view prefix) {
  return text.size() >= prefix.size() && platform::text::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// The braces mark the captured part: "charset=gbk" gives "gbk". A quoted value does not match,
// since the quote is outside the set, and the result is then empty.
std::u16string HeaderCharset(std::u16string_view headers) {
  std::vector<std::u16string> found;
  if (MatchRegexGroups(u"charset={[A-Za-z0-9\\-_]+}", headers, &found) && !found.empty()) return found.front();
  return {};
}

// Zero stands for an absent length and also for one too big for 64 bits, such as
// 18446744073709551616. Either way progress reports are switched off.
uint64_t HeaderContentLength(std::u16string_view headers) {
  std::vector<std::u16string> found;
  if (!MatchRegexGroups(u"Content-Length: {[0-9]+}", headers, &found) || found.empty()) return 0;
  const std::string digits = base::WideToUtf8(found.front());
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

WinHttpTransfer::WinHttpTransfer(std::u16string url, ProgressFunction progress)
    : url_(std::move(url)), progress_(std::move(progress)) {}

// The fallback text keeps std::stoi in Get and Post from throwing on an empty string. It also
// marks the failure when no response came and last_error_ is 0, because the success checks of
// Response need a status below 400.
std::u16string WinHttpTransfer::GetStatusCode() const { return status_text_.empty() ? u"404" : status_text_; }

void WinHttpTransfer::ReportProgress(uint64_t received) const {
  // A percentage needs a known total: 500 of 2000 bytes reports 25.0, and with no length nothing
  // is reported, which also avoids a division by zero.
  if (!progress_ || content_length_ == 0) return;
  progress_(static_cast<double>(received) * 100.0 / static_cast<double>(content_length_));
}

// Runs for each response, so what an earlier attempt left in the buffer and the byte count is
// dropped before new data arrives.
void WinHttpTransfer::OnResponse(int status, const std::string& raw_headers) {
  status_text_ = base::Utf8ToWide(std::to_string(status));
  response_headers_ = base::Utf8ToWide(raw_headers);
  const std::u16string charset = HeaderCharset(response_headers_);
  charset_ = charset.empty() ? u"utf-8" : charset;
  content_length_ = HeaderContentLength(response_headers_);
  response_bytes_.clear();
  response_text_.clear();
  received_ = 0;
}

// Any charset other than utf-8 is read through the ANSI conversion, which also gets a second try
// when the UTF-8 one gives no text.
void WinHttpTransfer::Decode() {
  std::u16string text =
      StartsWithIgnoreCase(charset_, u"utf-8") ? base::Utf8ToWide(response_bytes_) : base::AnsiToWide(response_bytes_);
  if (text.empty()) text = base::AnsiToWide(response_bytes_);
  // The text ends at its first zero character.
  response_text_ = text.substr(0, text.find(u'\0'));
}

void WinHttpTransfer::Send(bool decode, std::u16string_view method) {
  attempts_ = 0;
  if (url_.empty()) {
    last_error_ = kErrorPathNotFound;
    return;
  }
  const auto verb = UpperMethod(method);
  if (!verb) {
    last_error_ = kErrorInvalidParameter;
    return;
  }
  const auto url = fb::CrackUrl(base::WideToUtf8(url_));
  if (!url) return;

  fb::Request request;
  request.method = *verb;
  request.url = *url;
  request.headers = SplitHeaderLines(extra_headers_);
  request.body = request_body_;
  request.user_agent = base::WideToUtf8(kUserAgent);
  request.extra_authorities = deployment::ExtraAuthorities();
  // Set once before the loop, so the total covers all attempts together and not each one.
  if (total_.count() > 0) request.deadline = fb::Request::Clock::now() + total_;
  // The floor is watched where the stop is asked (about every 100 ms, from
  // more than one thread): bytes of every attempt count, the window starts
  // with the request and moves on whenever it brought enough.
  struct FloorWatch {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> under{false};
    std::mutex mutex;  // guards since and at_since
    fb::Request::Clock::time_point since = fb::Request::Clock::now();
    uint64_t at_since = 0;
  };
  // The stop callback holds a share of this, so the watch lives as long as any copy of the
  // callback.
  const auto floor = std::make_shared<FloorWatch>();
  if (floor_bytes_per_second_ > 0 && floor_window_.count() > 0) {
    // The window is in milliseconds: 1024 bytes per second over 30000 ms needs 30720 bytes.
    // Multiplying first keeps windows below a second from rounding to zero.
    const uint64_t needed = static_cast<uint64_t>(floor_bytes_per_second_) * floor_window_.count() / 1000;
    request.stopped = [floor, needed, window = floor_window_, stopped = stopped_] {
      // The caller's stop leaves the under flag alone, so it is not reported as a timeout on that
      // account.
      if (stopped && stopped()) return true;
      std::lock_guard<std::mutex> lock(floor->mutex);
      const auto now = fb::Request::Clock::now();
      if (now - floor->since < window) return false;
      const uint64_t received = floor->received.load();
      // With 30720 needed, going from 25000 to 50000 bytes within a window brings 25000 and ends
      // the request.
      if (received - floor->at_since < needed) {
        floor->under = true;
        return true;
      }
      floor->since = now;
      floor->at_since = received;
      return false;
    };
  } else {
    request.stopped = stopped_;
  }
  // Past the deadline, under the floor or stopped: no further attempt.
  const auto cut_short = [&]() -> uint32_t {
    // The timeout is tested first, so a request both late and stopped reports the timeout. Zero
    // means carry on.
    if (fb::Request::Clock::now() >= request.deadline || floor->under.load()) return fb::ERROR_WINHTTP_TIMEOUT;
    if (platform::ProcessStopRequested() || (stopped_ && stopped_())) return fb::ERROR_WINHTTP_OPERATION_CANCELLED;
    return 0;
  };

  bool responded = false;
  bool too_large = false;
  fb::ReplySink reply;
  reply.on_response = [&](int status, const std::string& raw_headers) {
    responded = true;
    OnResponse(status, raw_headers);
    if (sink_.on_start && !sink_.on_start()) return false;
    ReportProgress(0);
    return true;
  };
  reply.on_data = [&](const char* data, size_t size) {
    if (sink_.on_data) {
      if (!sink_.on_data(data, size)) return false;
    } else {
      // Tested before the append, so the buffer never grows past the limit. Data given to a sink
      // has no such limit.
      if (response_bytes_.size() + size > kMaxBodyBytes) {
        too_large = true;
        return false;
      }
      response_bytes_.append(data, size);
    }
    received_ += size;
    // Unlike received_, this count is not reset by a new response, as the floor spans attempts.
    floor->received += size;
    ReportProgress(received_);
    return true;
  };

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (const uint32_t cut = cut_short()) {
      last_error_ = cut;
      break;
    }
    ++attempts_;
    // Each attempt stands on its own: what failed before a successful
    // retry does not make the retry fail.
    last_error_ = 0;
    fb::Outcome outcome = fb::Perform(request, reply);
    if (outcome.phase != fb::Phase::kDone) {
      // A cut replaces the attempt's own error. A finished reply skips this test and is kept even
      // if the deadline has just passed.
      if (const uint32_t cut = cut_short()) {
        last_error_ = cut;
        break;
      }
    }
    if (outcome.phase == fb::Phase::kSend) {
      // Certificate failures are told (they are refused, not ignored);
      // other connection failures leave no error, as before.
      if (outcome.error == fb::ERROR_WINHTTP_SECURE_FAILURE) last_error_ = outcome.error;
      if (outcome.refused) {
        TellRefusedCertificate(outcome.refused->host, outcome.refused->port, outcome.refused->verify_result);
      }
      // No connection: look for the user's proxy for the next attempt.
      fb::ProxyConfig config;
      uint32_t error = 0;
      if (!fb::GetIEProxyConfigForCurrentUser(&config, &error)) {
        last_error_ = error;
        continue;
      }
      bool resent = false;
      if (!config.auto_config_url.empty()) {
        std::string proxy;
        if (fb::GetProxyForUrl(base::WideToUtf8(url_), config.auto_config_url, &proxy, &error)) {
          // The script's proxy is tried at once within the same attempt, so one attempt can
          // perform the request twice.
          request.proxy = fb::SelectProxy(proxy, "", *url);
          outcome = fb::Perform(request, reply);
          if (const uint32_t cut = outcome.phase != fb::Phase::kDone ? cut_short() : 0) {
            last_error_ = cut;
            break;
          }
          // Past the send phase, the second outcome replaces the first and goes through the checks
          // below.
          resent = outcome.phase != fb::Phase::kSend;
        } else {
          last_error_ = error;
        }
      }
      if (!resent) {
        // The named proxy also stands in when the script gave none.
        if (!config.proxy.empty()) request.proxy = fb::SelectProxy(config.proxy, config.bypass, *url);
        continue;
      }
    }
    if (outcome.phase == fb::Phase::kReceive) {
      last_error_ = outcome.error;
      continue;
    }
    // A response arrived: the request is over, whole or cut short.
    if (outcome.phase == fb::Phase::kRead) last_error_ = too_large ? kErrorNotEnoughMemory : outcome.error;
    break;
  }
  if (!responded) return;
  ReportProgress(received_);
  if (decode && !sink_.on_data) Decode();
}

// Streams the body to save_path. The file is opened at the first bytes, so a transfer that brings
// none neither creates a file nor empties an existing one.
Response Get(std::u16string_view url, std::u16string_view save_path, ProgressFunction progress,
             const Control& control) {
  CgiMonitor monitor(base::WideToUtf8(url));
  WinHttpTransfer transfer{std::u16string(url), std::move(progress)};
  transfer.SetControl(control.total.count() > 0 ? control.total : kDefaultGetTotal, control.stopped);
  transfer.SetFloor(control.floor_bytes_per_second, control.floor_window);
  int fd = -1;
  int file_error = 0;
  WinHttpTransfer::BodySink sink;
  // The descriptor stays open between attempts. Truncating alone would keep the old offset, and
  // the next write would leave a gap of zeros before it.
  sink.on_start = [&] {
    // A retry starts the file over.
    if (fd >= 0 && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
      file_error = errno;
      return false;
    }
    return true;
  };
  sink.on_data = [&](const char* data, size_t size) {
    if (fd < 0) {
      fd = platform::fs::Open(save_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        // EIO stands in when errno is 0, since a file_error of 0 would read as no failure.
        file_error = errno ? errno : EIO;
        return false;
      }
    }
    size_t done = 0;
    // A write may take only part of the data, so the rest is offered again. A result of 0 counts
    // as EIO, or the loop could spin forever.
    while (done < size) {
      const ssize_t n = ::write(fd, data + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        file_error = n < 0 ? errno : EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  };
  transfer.SetBodySink(std::move(sink));
  transfer.Send(false, u"GET");
  // Closing can report a late write failure; it is kept only if no earlier file error explains the
  // result.
  if (fd >= 0 && ::close(fd) != 0 && file_error == 0) file_error = errno;

  Response result;
  result.header = base::WideToUtf8(transfer.response_headers());
  result.http_code = std::stoi(base::WideToUtf8(transfer.GetStatusCode()));
  // A file error outranks the transport's, because a failed write ends the transfer and is its
  // real cause.
  result.error_code = file_error != 0 ? file_error : static_cast<int32_t>(transfer.last_error());
  monitor.Report(result);
  return result;
}

Response Get(const std::string& url, std::u16string_view save_path, ProgressFunction progress, const Control& control) {
  return Get(base::Utf8ToWide(url), save_path, std::move(progress), control);
}

Response Post(const std::string& url, const std::string& body, const std::string& content_type,
              const Control& control) {
  CgiMonitor monitor(url, body);
  WinHttpTransfer transfer(base::Utf8ToWide(url), nullptr);
  transfer.SetControl(control.total.count() > 0 ? control.total : kDefaultPostTotal, control.stopped);
  transfer.SetRequestBody(body);
  // The length counts bytes of the body, not characters. An empty content type is still sent as a
  // header with an empty value.
  transfer.SetExtraHeaders(u"Content-Length: " + base::Utf8ToWide(std::to_string(body.size())) + u"\r\nContent-Type: " +
                           base::Utf8ToWide(content_type) + u"\r\nRaz-Access-Businessid: pc_wuk\r\n");
  transfer.Send(true, u"POST");
  Response result;
  result.http_code = std::stoi(base::WideToUtf8(transfer.GetStatusCode()));
  // The body is UTF-8 whatever charset the reply had, and ends at its first zero character.
  result.body = base::WideToUtf8(transfer.response_text());
  result.header = base::WideToUtf8(transfer.response_headers());
  result.error_code = static_cast<int32_t>(transfer.last_error());
  monitor.Report(result);
  return result;
}

}  // namespace web_client::winhttp
