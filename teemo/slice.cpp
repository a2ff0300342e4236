#include "teemo/slice.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "common/curl_setup/shared_options.h"
#include "teemo/file_util.h"
#include "teemo/slice_manager.h"
#include "teemo/target_file.h"

namespace teemo {

size_t SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user);
size_t SliceHeaderCallback(char* data, size_t size, size_t count, void* user);

namespace {

constexpr long kReceiveBufferSize = 256 * 1024;
// A received block of at least a page is written to the file as it came,
// once, after whatever is pending before it; only smaller pieces are
// gathered in the buffer. A TLS record (up to 16 KiB, one per libcurl
// callback over HTTPS) copied into the buffer first would be copied twice,
// and that copy costs more than the write call it saves.
constexpr int64_t kDirectWriteSize = 4 * 1024;

bool ParseInt64(std::string_view text, int64_t& value) {
  if (text.empty()) return false;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && ptr == text.data() + text.size() && value >= 0;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

size_t SliceWriteBodyCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  const size_t total = size * count;
  if (!slice->response_checked_) {
    if (!slice->checkResponse()) return 0;
    slice->response_checked_ = true;
  }
  return slice->onNewData(data, static_cast<int64_t>(total)) ? total : 0;
}

// Keeps the status and Content-Range of the latest response (redirects
// come first, each with a status line of its own).
size_t SliceHeaderCallback(char* data, size_t size, size_t count, void* user) {
  auto* slice = static_cast<Slice*>(user);
  const size_t total = size * count;
  const std::string_view line = Trim(std::string_view(data, total));
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    slice->http_status_ = 0;
    slice->have_content_range_ = false;
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int64_t code = 0;
      if (ParseInt64(line.substr(sp + 1, 3), code)) slice->http_status_ = static_cast<long>(code);
    }
    return total;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  if (!IsEqualIgnoreCase(std::string(line.substr(0, colon)), "content-range")) return total;
  // "bytes first-last/total" with total possibly "*".
  std::string_view value = Trim(line.substr(colon + 1));
  slice->have_content_range_ = false;
  if (value.size() < 6 || !IsEqualIgnoreCase(std::string(value.substr(0, 6)), "bytes ")) return total;
  value.remove_prefix(6);
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return total;
  int64_t first = 0, last = 0, whole = -1;
  if (!ParseInt64(value.substr(0, dash), first) || !ParseInt64(value.substr(dash + 1, slash - dash - 1), last) ||
      last < first) {
    return total;
  }
  const std::string_view total_text = value.substr(slash + 1);
  if (total_text != "*" && (!ParseInt64(total_text, whole) || last >= whole)) return total;
  slice->range_first_ = first;
  slice->range_last_ = last;
  slice->range_total_ = whole;
  slice->have_content_range_ = true;
  return total;
}

Slice::Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> slice_manager)
    : index_(index), begin_(begin), end_(end), capacity_(capacity), slice_manager_(std::move(slice_manager)) {
  if (end_ != -1 && end_ - begin_ + 1 == capacity_) status_ = SliceStatus::Completed;
}

Slice::~Slice() { releaseHandle(nullptr); }

void Slice::releaseHandle(CURLM* multi) {
  if (curl_ != nullptr) {
    if (multi != nullptr) curl_multi_remove_handle(multi, curl_);
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
  header_chunk_ = nullptr;
}

void Slice::freeBuffer() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  // Back to the run's spare buffers, for the next slice.
  if (buffer_ && slice_manager_) slice_manager_->returnBuffer(std::move(buffer_), buffer_capacity_);
  buffer_.reset();
  buffer_capacity_ = 0;
  buffer_size_ = 0;
  buffered_ = 0;
}

Result Slice::start(CURLM* multi, int64_t buffer_size, int32_t max_speed) {
  if (!slice_manager_ || slice_manager_->options() == nullptr) return UNKNOWN_ERROR;
  Options* options = slice_manager_->options();

  status_ = SliceStatus::Downloading;
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    freeBuffer();
    buffer_size_ = std::max<int64_t>(buffer_size, 0);
    if (buffer_size_ > 0) {
      buffer_ = slice_manager_->takeBuffer(buffer_size_, &buffer_capacity_);
      if (!buffer_) buffer_size_ = 0;
    }
  }

  releaseHandle(multi);
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    freeBuffer();
    status_ = SliceStatus::Failed;
    return INIT_CURL_FAILED;
  }

  requested_from_ = begin_ + capacity_.load();
  http_status_ = 0;
  have_content_range_ = false;
  response_checked_ = false;
  ranges_refused_ = false;

  const std::string& redirect = slice_manager_->redirectUrl();
  const std::string& url = redirect.empty() ? options->url : redirect;
  // The url; http and https only (redirects too, and after https only
  // https), verified TLS, the options' proxy or none (never one from the
  // environment), no signals.
  const CURLcode shared_rc = curl_setup::ApplySharedOptions(curl_, url, slice_manager_->caBundle(), options->proxy);
  curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  // An error status never reaches the file as if it were data.
  curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 1L);
  // The speed floor is the engine's (EntryHandler::failSlicesUnderFloor):
  // libcurl's own would count a paused run's time as slow.
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 0L);
  if (max_speed > 0) {
    curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_speed));
  }
  if (!options->request_headers.empty()) {
    for (const auto& [name, value] : options->request_headers) {
      header_chunk_ = curl_slist_append(header_chunk_, fmt::format("{}: {}", name, value).c_str());
    }
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_);
  }
  // Larger reads mean fewer callbacks and larger buffer copies per pass of
  // the transfer loop.
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &SliceHeaderCallback);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &SliceWriteBodyCallback);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);

  CURLcode range_rc;
  if (end_ == -1) {
    range_rc = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(requested_from_));
  } else {
    char range[64];
    const auto r = fmt::format_to_n(range, sizeof range - 1, "{}-{}", requested_from_, end_);
    *r.out = '\0';
    range_rc = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
  }
  auto fail = [&](Result result) {
    releaseHandle(nullptr);
    freeBuffer();
    status_ = SliceStatus::Failed;
    return result;
  };
  if (shared_rc != CURLE_OK || range_rc != CURLE_OK) return fail(SET_CURL_OPTION_FAILED);
  if (multi == nullptr || curl_multi_add_handle(multi, curl_) != CURLM_OK) {
    return fail(ADD_CURL_HANDLE_FAILED);
  }
  return SUCCESSED;
}

bool Slice::checkResponse() {
  const int64_t file_size = slice_manager_ ? slice_manager_->fileSize() : -1;
  const bool asked_range = end_ != -1 || requested_from_ > 0;
  if (!asked_range) return http_status_ == 200;
  if (http_status_ == 200) {
    // The whole file instead of the range.
    ranges_refused_ = true;
    return false;
  }
  if (http_status_ != 206 || !have_content_range_ || range_first_ != requested_from_) return false;
  if (end_ != -1 && range_last_ != end_) return false;
  if (end_ == -1 && file_size >= 0 && range_last_ != file_size - 1) return false;
  if (file_size >= 0 && range_total_ != -1 && range_total_ != file_size) return false;
  return true;
}

bool Slice::writeThrough(const char* data, int64_t length) {
  std::shared_ptr<TargetFile> target = slice_manager_ ? slice_manager_->targetFile() : nullptr;
  if (!target) return false;
  const int64_t written = target->write(begin_ + capacity_.load(), data, length);
  capacity_ += written;
  return written == length;
}

bool Slice::onNewData(const char* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (data == nullptr || length <= 0) return true;
  std::shared_ptr<TargetFile> target = slice_manager_ ? slice_manager_->targetFile() : nullptr;
  if (!target) return false;

  // Never past the slice's end (or the file's end for a slice without one).
  int64_t room = -1;
  if (end_ != -1) {
    room = std::max<int64_t>(end_ - begin_ + 1 - capacity_.load() - buffered_.load(), 0);
  } else if (slice_manager_->fileSize() >= 0) {
    room = std::max<int64_t>(slice_manager_->fileSize() - begin_ - capacity_.load() - buffered_.load(), 0);
  }
  const bool overflow = room >= 0 && length > room;
  if (overflow) length = room;
  if (length == 0) return !overflow;

  // Pieces smaller than a page are gathered in the buffer and written
  // together; any larger block goes straight to the file after whatever is
  // buffered before it.
  const bool small = length < kDirectWriteSize;
  if (buffer_) {
    if (small && buffer_size_ - buffered_.load() >= length) {
      std::memcpy(buffer_.get() + buffered_.load(), data, static_cast<size_t>(length));
      buffered_ += length;
      return !overflow;
    }
    if (!flushToDisk()) return false;
    if (small && length <= buffer_size_) {
      std::memcpy(buffer_.get(), data, static_cast<size_t>(length));
      buffered_ = length;
      return !overflow;
    }
  }
  return writeThrough(data, length) && !overflow;
}

bool Slice::flushToDisk() {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!buffer_) return true;
  const int64_t pending = buffered_.load();
  if (pending < 1) return true;
  std::shared_ptr<TargetFile> target = slice_manager_ ? slice_manager_->targetFile() : nullptr;
  if (!target) return false;
  const int64_t written = target->write(begin_ + capacity_.load(), buffer_.get(), pending);
  // What a short write left over stays buffered: the transfer may go on,
  // and its next bytes belong after these, not at begin + capacity.
  if (written > 0 && written < pending) {
    std::memmove(buffer_.get(), buffer_.get() + written, static_cast<size_t>(pending - written));
  }
  buffered_ = pending - written;
  capacity_ += written;
  return written == pending;
}

Result Slice::stop(CURLM* multi) {
  releaseHandle(multi);
  Result result = SUCCESSED;
  const SliceStatus status = status_.load();
  if (status == SliceStatus::Downloading || status == SliceStatus::Failed) {
    // Discard: the bytes stay in the file but count as missing.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Before the capacity drops: whoever sees the new bytes that will
    // replace these sees the discard too.
    if (slice_manager_) slice_manager_->noteDiscard();
    capacity_ = 0;
    buffered_ = 0;
  } else if (!flushToDisk()) {
    result = FLUSH_TMP_FILE_FAILED;
  }
  freeBuffer();
  return result;
}

}  // namespace teemo
