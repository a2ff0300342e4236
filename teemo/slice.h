// One byte range of a download, fetched by a libcurl easy handle of its own
// that the engine adds to its multi handle. Received bytes collect in a
// memory buffer and go to the temporary file at the slice's own offsets.
//
// A slice never writes outside its range: a range request is accepted only
// as a 206 answer whose Content-Range starts at the asked offset and ends at
// the slice's end (and names the known file size); a 200 answer to a range
// request marks rangesRefused() and ends the transfer with a write error;
// bytes beyond the range (or beyond the known file size for a slice without
// end) are refused.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "teemo/options.h"
#include "teemo/slice_buffer.h"

namespace teemo {

class SliceManager;

enum class SliceStatus : int32_t {
  Unfetched = 0,
  Fetched = 1,
  Downloading = 2,
  Failed = 3,
  Completed = 4,
  TransferEnded = 5,
};

class Slice {
 public:
  // end is inclusive, -1 for a slice without end. A slice whose range is
  // already saved whole starts Completed, every other one Unfetched.
  Slice(int32_t index, int64_t begin, int64_t end, int64_t capacity, std::shared_ptr<SliceManager> slice_manager);
  virtual ~Slice();
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Sets up the transfer from begin + capacity and adds it to multi.
  // buffer_size: bytes of memory for unsaved data (0: write straight
  // through); max_speed: receive cap in bytes per second, -1 for none.
  Result start(CURLM* multi, int64_t buffer_size, int32_t max_speed);
  // Ends the transfer (leaving multi when given) and applies the save rule:
  // a Downloading or Failed slice loses its progress (capacity 0), any
  // other one is flushed (FLUSH_TMP_FILE_FAILED when that fails). The
  // buffer is freed.
  Result stop(CURLM* multi);
  // Writes the buffered bytes at begin + capacity. False when not all could
  // be written; the rest then stays buffered, right after the capacity.
  bool flushToDisk();
  // The body of the transfer: small chunks are gathered in the buffer; a
  // chunk of 128 KiB or more (or larger than the buffer, or any chunk when
  // there is no buffer) is written straight through after the buffered
  // bytes. False refuses it.
  bool onNewData(const char* data, int64_t length);

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t capacity() const { return capacity_.load(); }
  int64_t buffered() const { return buffered_.load(); }
  int64_t bufferSize() const { return buffer_size_; }
  // end - begin + 1; -1 for a slice without end.
  int64_t length() const { return end_ == -1 ? -1 : end_ - begin_ + 1; }
  // All bytes of a slice with end are saved or buffered.
  bool isCompleted() const { return end_ != -1 && capacity() + buffered() == length(); }
  SliceStatus status() const { return status_.load(); }
  void setStatus(SliceStatus status) { status_ = status; }
  int32_t failedTimes() const { return failed_times_; }
  void setFailedTimes(int32_t times) { failed_times_ = times; }
  CURL* curlHandle() const { return curl_; }
  // The server answered the last range request of this slice with 200 (the
  // whole file): ranges are not honoured and the plan should be one slice
  // without end.
  bool rangesRefused() const { return ranges_refused_; }

 private:
  friend size_t SliceWriteBodyCallback(char*, size_t, size_t, void*);
  friend size_t SliceHeaderCallback(char*, size_t, size_t, void*);
  bool checkResponse();
  // Leaves multi (when given) and frees the handle and its header list.
  void releaseHandle(CURLM* multi);
  void freeBuffer();
  bool writeThrough(const char* data, int64_t length);

  const int32_t index_;
  const int64_t begin_;
  const int64_t end_;
  std::atomic<int64_t> capacity_;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t buffer_size_ = 0;
  int64_t buffer_capacity_ = 0;  // of the block, which may be larger (reused)
  std::atomic<int64_t> buffered_{0};
  SliceBuffer buffer_;
  std::atomic<SliceStatus> status_{SliceStatus::Unfetched};
  int32_t failed_times_ = 0;
  std::shared_ptr<SliceManager> slice_manager_;
  std::recursive_mutex lock_;

  // The response of the running transfer.
  int64_t requested_from_ = 0;
  long http_status_ = 0;
  bool have_content_range_ = false;
  int64_t range_first_ = -1;
  int64_t range_last_ = -1;
  int64_t range_total_ = -1;  // -1 for "*"
  bool response_checked_ = false;
  bool ranges_refused_ = false;
};

}  // namespace teemo
