#include "teemo/entry_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>

#include "common/curl_setup/name_resolve.h"
#include "common/curl_setup/shared_options.h"
#include "teemo/file_util.h"
#include "teemo/progress_handler.h"
#include "teemo/scoped_curl.h"
#include "teemo/slice.h"
#include "teemo/slice_manager.h"
#include "teemo/tls.h"

namespace teemo {

namespace {

// "content-length" value: decimal digits after optional blanks; anything
// else leaves the length unknown (-1) rather than making it 0.
int64_t ParseContentLength(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return -1;
  int64_t length = -1;
  const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || ptr != value.data() + value.size() || length < 0) return -1;
  return length;
}

}  // namespace

size_t __WriteHeaderCallback(char* data, size_t size, size_t count, void* file_info) {
  const size_t total = size * count;
  auto* info = static_cast<FileInfo*>(file_info);
  if (info == nullptr || data == nullptr || total < 2) return total;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each response (redirects first) starts with its status line; only the
  // final response's headers describe the file.
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    info->resetForResponse();
    return total;
  }
  const size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return total;
  const std::string key = ToLower(std::string(line.substr(0, colon)));
  const std::string_view value = line.substr(colon + 2);
  if (key == "content-length") {
    info->content_length = ParseContentLength(value);
  } else if (key == "content-md5") {
    info->content_md5 = std::string(value);
  } else if (key == "accept-ranges") {
    if (IsEqualIgnoreCase(std::string(value), "none")) info->accept_ranges = false;
  }
  return total;
}

size_t __WriteBodyCallback(char* data, size_t size, size_t count, void* user) { return size * count; }

// Called by libcurl during the file-information request; a stop of the run
// ends the request from inside the transfer.
int FileInfoXferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<EntryHandler*>(user)->user_stop_.load() ? 1 : 0;
}

EntryHandler::EntryHandler(LoopHooks hooks) : hooks_(std::move(hooks)) {}

EntryHandler::~EntryHandler() {
  if (future_.valid()) future_.wait();
}

std::shared_future<Result> EntryHandler::start(Options* options) {
  options_ = options;
  // Cleared here, before the task runs, so that a stop coming right after
  // start is never undone by the task.
  user_stop_ = false;
  pause_ = false;
  options_->stop_event->reset();
  state_ = DownloadState::Downloading;
  future_ = std::async(std::launch::async, [this] { return runTask(); }).share();
  return future_;
}

void EntryHandler::wake() {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (wake_multi_ != nullptr) curl_multi_wakeup(wake_multi_);
  wake_cond_.notify_all();
}

void EntryHandler::setMulti(CURLM* multi) {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  wake_multi_ = multi;
}

void EntryHandler::stop() {
  user_stop_ = true;
  if (options_ != nullptr) options_->stop_event->set();
  state_ = DownloadState::Stopped;
  wake();
}

bool EntryHandler::pause() { return setPaused(true); }

bool EntryHandler::resume() { return setPaused(false); }

// The state moves between Downloading and Paused only by exchange, since a
// stop or the end of the run may set Stopped after the checks: an ended run
// stays Stopped. The lock keeps the state and the pause flag in step when
// pause and resume come from two threads at once.
bool EntryHandler::setPaused(bool paused) {
  std::lock_guard<std::mutex> lock(wake_mutex_);
  if (!has_slice_manager_.load() || user_stop_.load()) return false;
  const DownloadState to = paused ? DownloadState::Paused : DownloadState::Downloading;
  DownloadState expected = paused ? DownloadState::Downloading : DownloadState::Paused;
  if (!state_.compare_exchange_strong(expected, to) && expected != to) return false;
  pause_ = paused;
  if (wake_multi_ != nullptr) curl_multi_wakeup(wake_multi_);
  wake_cond_.notify_all();
  return true;
}

void EntryHandler::waitWhilePaused() {
  std::unique_lock<std::mutex> lock(wake_mutex_);
  wake_cond_.wait(lock, [this] { return !pause_.load() || user_stop_.load() || options_->stop_event->isSet(); });
}

Result EntryHandler::runTask() {
  const Result result = download();
  has_slice_manager_ = false;
  state_ = DownloadState::Stopped;
  options_->stop_event->set();
  speed_handler_.reset();
  progress_handler_.reset();
  if (slice_manager_) {
    slice_manager_->clearSlices();
    slice_manager_->releaseTargetFile();
    slice_manager_.reset();
  }
  probe_.reset();
  if (options_->result_functor) options_->result_functor(result);
  return result;
}

bool EntryHandler::fetchFileInfo(const std::string& url, FileInfo& file_info) {
  if (options_ == nullptr || multi_ == nullptr) return false;
  if (!probe_) probe_ = std::make_shared<ScopedCurl>();
  CURL* curl = probe_->GetCurl();
  if (curl == nullptr) return false;
  curl_easy_reset(curl);
  if (curl_setup::ApplySharedOptions(curl, url, LoadCaBundle(*options_), options_->proxy) != CURLE_OK) return false;
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L);
  if (options_->use_head_method) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // The host is looked up first, where a stop ends the wait (libcurl's own
  // lookup cannot be cut); the limits count from before it, as libcurl's
  // would. The slices find the address in the run's name cache.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const int64_t connect_ms = options_->network_conn_timeout > 0 ? options_->network_conn_timeout : 300'000;
  const int64_t total_ms = options_->fetch_file_info_timeout > 0 ? options_->fetch_file_info_timeout : connect_ms;
  curl_setup::ResolveList resolved;
  if (curl_setup::ResolveBeforeTransfer(
          curl, url, options_->proxy, start + std::chrono::milliseconds(std::min(connect_ms, total_ms)),
          [this] { return user_stop_.load(); }, &resolved) != CURLE_OK) {
    return false;
  }
  const int64_t spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(connect_ms - spent, 1)));
  if (options_->fetch_file_info_timeout > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(options_->fetch_file_info_timeout - spent, 1)));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &__WriteBodyCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &__WriteHeaderCallback);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &file_info);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &FileInfoXferInfo);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

  if (curl_multi_add_handle(multi_, curl) != CURLM_OK) return false;
  CURLcode code = CURLE_OK;
  bool done = false;
  // The request's end is read right after every perform, before any wait:
  // a request that ended inside the perform leaves nothing to wait for.
  while (!done) {
    int running = 0;
    if (hooks_.perform(multi_, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == curl) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    if (curl_multi_poll(multi_, nullptr, 0, hooks_.wait_ms, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi_, curl);
  // The list goes with this call; the handle is used again.
  curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
  // The address itself was checked before the run: a scheme refused here
  // is a redirect's, and no retry makes it acceptable.
  if (code == CURLE_UNSUPPORTED_PROTOCOL) {
    refused_redirect_ = true;
    tellRefusedRedirect(curl, url);
  }
  if (code != CURLE_OK) return false;

  char* redirect = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
    file_info.redirect_url = redirect;
  }
  long status = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
  return status == 200 || status == 350;
}

void EntryHandler::updateSliceStatus() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    std::shared_ptr<Slice> slice;
    for (const auto& s : slice_manager_->slices()) {
      if (s->curlHandle() == msg->easy_handle) {
        slice = s;
        break;
      }
    }
    if (!slice) continue;
    const CURLcode code = msg->data.result;
    if (code == CURLE_UNSUPPORTED_PROTOCOL) {
      refused_redirect_ = true;
      tellRefusedRedirect(msg->easy_handle,
                          slice_manager_->redirectUrl().empty() ? options_->url : slice_manager_->redirectUrl());
    }
    if (code != CURLE_OK) {
      slice->setStatus(SliceStatus::Failed);
      slice->setFailedTimes(slice->failedTimes() + 1);
    } else if (slice->end() != -1) {
      if (slice->isCompleted()) {
        slice->setStatus(SliceStatus::Completed);
      } else {
        slice->setStatus(SliceStatus::Failed);
        slice->setFailedTimes(slice->failedTimes() + 1);
      }
    } else {
      slice->setStatus(SliceStatus::TransferEnded);
    }
    // msg points into the multi handle's queue; it is not read after this.
    slice->stop(multi_);
  }
}

void EntryHandler::tellFault(Fault::Kind kind, std::string text) {
  bool& told = kind == Fault::kRefusedRedirect ? told_refused_redirect_ : told_under_floor_;
  if (told) return;
  told = true;
  if (options_->fault_functor) options_->fault_functor(Fault{kind, std::move(text)});
}

// libcurl names only "unsupported protocol"; the url the refused hop led to
// is the transfer's last one.
void EntryHandler::tellRefusedRedirect(CURL* handle, const std::string& url) {
  char* target = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &target) != CURLE_OK || target == nullptr) target = nullptr;
  tellFault(Fault::kRefusedRedirect,
            fmt::format("{} was redirected to {}: refused (only http and https; after https, https only)", url,
                        target != nullptr ? target : "an unknown place"));
}

bool EntryHandler::failSlicesUnderFloor(std::chrono::steady_clock::time_point now) {
  if (options_->min_speed <= 0 || options_->min_speed_window_ms <= 0) return false;
  const std::chrono::milliseconds window(options_->min_speed_window_ms);
  // Bytes a window must bring at least.
  const int64_t floor_bytes = static_cast<int64_t>(options_->min_speed) * options_->min_speed_window_ms / 1000;
  for (const auto& slice : slice_manager_->slices()) {
    CURL* handle = slice->curlHandle();
    if (handle == nullptr || slice->status() != SliceStatus::Downloading) {
      floor_windows_.erase(slice.get());
      continue;
    }
    const int64_t bytes = slice->capacity() + slice->buffered();
    FloorWindow& w = floor_windows_[slice.get()];
    if (w.handle != handle) {
      w = FloorWindow{handle, now, bytes};
      continue;
    }
    if (now - w.since < window) continue;
    if (bytes - w.bytes >= floor_bytes) {
      w = FloorWindow{handle, now, bytes};
      continue;
    }
    const std::string& redirect = slice_manager_->redirectUrl();
    tellFault(
        Fault::kUnderSpeedFloor,
        fmt::format("{} (bytes {} to {}): {} bytes in {} ms, under the floor of {} bytes/s; the transfer is "
                    "given up",
                    redirect.empty() ? options_->url : redirect, slice->begin(),
                    slice->end() == -1 ? std::string("the end") : std::to_string(slice->end()), bytes - w.bytes,
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - w.since).count(), options_->min_speed));
    floor_windows_.erase(slice.get());
    slice->setStatus(SliceStatus::Failed);
    slice->setFailedTimes(slice->failedTimes() + 1);
    slice->stop(multi_);
    ++floor_failures_;
  }
  return floor_failures_ >= std::max(options_->slice_max_failed_times, 1);
}

void EntryHandler::shiftFloorWindows(std::chrono::steady_clock::duration paused) {
  for (auto& [slice, w] : floor_windows_) w.since += paused;
}

Result StartSliceCounted(const std::shared_ptr<Slice>& slice, CURLM* multi, int64_t buffer_size, int32_t max_speed) {
  // A slice never needs more memory than the bytes it still misses.
  if (slice->end() != -1) {
    buffer_size = std::min(buffer_size, std::max<int64_t>(slice->length() - slice->capacity(), 0));
  }
  slice->setStatus(SliceStatus::Fetched);
  const Result result = slice->start(multi, buffer_size, max_speed);
  if (result != SUCCESSED) {
    // A start that fails is a failure like a failed transfer, so a slice
    // that can never start is given up after its allowed failures.
    slice->setStatus(SliceStatus::Failed);
    slice->setFailedTimes(slice->failedTimes() + 1);
  }
  return result;
}

std::shared_ptr<Slice> ChooseNextSlice(SliceManager& manager, int32_t max_failed_times) {
  auto& slices = manager.slices();
  for (const auto& s : slices) {
    if (s->status() == SliceStatus::Unfetched) return s;
  }
  for (const auto& s : slices) {
    if (s->status() == SliceStatus::Failed && s->failedTimes() < max_failed_times) return s;
  }
  for (const auto& s : slices) {
    if (s->status() == SliceStatus::Downloading) return nullptr;
  }
  for (const auto& s : slices) {
    if (s->status() != SliceStatus::TransferEnded) continue;
    if (manager.fileSize() < 0 || manager.checkAllSliceCompleted(false) == SUCCESSED) {
      s->setStatus(SliceStatus::Completed);
      return nullptr;
    }
    // Ended without error but short: it goes on from where it stopped,
    // counted as a failure so that a server that keeps ending early is
    // given up.
    if (s->failedTimes() >= max_failed_times) return nullptr;
    s->setFailedTimes(s->failedTimes() + 1);
    return s;
  }
  return nullptr;
}

bool EntryHandler::replanWithoutRanges(Result& result) {
  for (const auto& s : slice_manager_->slices()) {
    if (s->curlHandle() != nullptr) {
      s->setStatus(SliceStatus::Failed);
      s->stop(multi_);
    }
  }
  result = slice_manager_->makeSlices(false);
  replanned_ = true;
  buffer_share_ = options_->disk_cache_size;
  speed_share_ = options_->max_speed;
  return result == SUCCESSED;
}

Result EntryHandler::download() {
  if (user_stop_.load()) return CANCELED;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return INIT_CURL_MULTI_FAILED;
  multi_ = multi;
  setMulti(multi);
  struct MultiGuard {
    EntryHandler* self;
    ~MultiGuard() {
      self->setMulti(nullptr);
      if (self->slice_manager_) {
        for (const auto& s : self->slice_manager_->slices()) {
          if (s->curlHandle() != nullptr) s->stop(self->multi_);
        }
      }
      curl_multi_cleanup(self->multi_);
      self->multi_ = nullptr;
    }
  } guard{this};

  // 1. File information.
  FileInfo file_info;
  if (const Result r = fetchFileInfoWithRetries(file_info); r != SUCCESSED) return r;

  // 2. An empty file needs no transfer.
  if (file_info.content_length == 0) {
    return CreateFixedSizeFile(options_->target_file_path, 0) ? SUCCESSED : CREATE_TARGET_FILE_FAILED;
  }

  // 3, 4. The plan: resumed or fresh.
  if (const Result r = planSlices(file_info); r != SUCCESSED) return r;

  // 5. Everything already saved.
  if (slice_manager_->checkAllSliceCompleted(false) == SUCCESSED) return slice_manager_->finish(false, nullptr);

  // 7, 8. Shares and first starts.
  const int32_t thread_num = std::max(options_->thread_num, 1);
  if (const Result r = startFirstSlices(thread_num); r != SUCCESSED) return r;

  // 9. Companion tasks.
  startCompanions();

  // 11, 12. The transfer loop.
  if (const Result r = runTransfers(thread_num); r != SUCCESSED) return r;
  if (refused_redirect_) return INVALID_URL;

  // 13, 14. Finish.
  const Result result = slice_manager_->finish(true, multi_);
  if (result == SUCCESSED) return SUCCESSED;
  return user_stop_.load() ? CANCELED : result;
}

Result EntryHandler::fetchFileInfoWithRetries(FileInfo& file_info) {
  const int attempts = 1 + std::max(options_->fetch_file_info_retry, 0);
  for (int i = 0; i < attempts && !user_stop_.load() && !refused_redirect_; ++i) {
    if (fetchFileInfo(options_->url, file_info)) return SUCCESSED;
  }
  if (user_stop_.load()) return CANCELED;
  return refused_redirect_ ? INVALID_URL : FETCH_FILE_INFO_FAILED;
}

Result EntryHandler::planSlices(const FileInfo& file_info) {
  slice_manager_ = std::make_shared<SliceManager>(options_, file_info.redirect_url);
  if (slice_manager_->loadExistSlice(file_info.content_length, file_info.content_md5) != SUCCESSED) {
    slice_manager_->setFileSize(file_info.content_length);
    slice_manager_->setContentMd5(file_info.content_md5);
    const Result r = slice_manager_->makeSlices(file_info.accept_ranges);
    if (r != SUCCESSED) return r;
  }
  has_slice_manager_ = true;
  slice_manager_->startStreamingMd5();
  return SUCCESSED;
}

Result EntryHandler::startFirstSlices(int32_t thread_num) {
  // Shares: at most n slices run together, so their buffers never add up
  // to more than disk_cache_size.
  int32_t to_fetch = 0;
  for (const auto& s : slice_manager_->slices()) {
    if (s->status() == SliceStatus::Unfetched && !s->isCompleted()) ++to_fetch;
  }
  const int32_t n = std::min(thread_num, to_fetch);
  buffer_share_ = n > 0 ? options_->disk_cache_size / n : options_->disk_cache_size;
  speed_share_ = options_->max_speed == -1 ? -1 : (n > 0 ? options_->max_speed / n : options_->max_speed);

  // First starts.
  int started = 0;
  for (int i = 0; i < thread_num; ++i) {
    std::shared_ptr<Slice> slice;
    for (const auto& s : slice_manager_->slices()) {
      if (s->status() == SliceStatus::Unfetched) {
        slice = s;
        break;
      }
    }
    if (!slice) break;
    const Result r = StartSliceCounted(slice, multi_, buffer_share_, speed_share_);
    if (r != SUCCESSED) return r;
    ++started;
  }
  return started == 0 ? UNKNOWN_ERROR : SUCCESSED;
}

void EntryHandler::startCompanions() {
  if (options_->progress_functor) progress_handler_ = std::make_shared<ProgressHandler>(options_, slice_manager_);
  if (options_->speed_functor) {
    speed_handler_ = std::make_shared<SpeedHandler>(slice_manager_->totalDownloaded(), options_, slice_manager_);
  }
}

Result EntryHandler::runTransfers(int32_t thread_num) {
  // Each pass moves the transfers on, takes the ended ones and starts the
  // next before it waits, so the wait comes only while a transfer runs: the
  // end of the last transfer (also one that ended inside a perform) ends
  // the loop at once, not after an idle wait.
  // curl_multi_poll waits on every socket and returns at once when stop,
  // pause or resume wake it.
  auto last_index = std::chrono::steady_clock::now();
  Result replan_result = SUCCESSED;
  for (;;) {
    if (pause_.load()) {
      // Paused time is no slow time.
      const auto paused_at = std::chrono::steady_clock::now();
      waitWhilePaused();
      shiftFloorWindows(std::chrono::steady_clock::now() - paused_at);
    }
    if (options_->stop_event->isSet()) break;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_index >= kIndexUpdateInterval) {
      slice_manager_->flushAllSlices();
      slice_manager_->updateIndexFile();
      last_index = now;
    }
    // Before the perform, so that its running count leaves out what failed.
    // The finish then finds the file incomplete.
    if (failSlicesUnderFloor(now)) break;
    int running = 0;
    const CURLMcode mc = hooks_.perform(multi_, &running);
    if (mc != CURLM_OK && mc != CURLM_CALL_MULTI_PERFORM) break;
    if (running < thread_num) {
      updateSliceStatus();
      if (refused_redirect_) break;
      bool refused = false;
      for (const auto& s : slice_manager_->slices()) {
        if (s->status() == SliceStatus::Failed && s->rangesRefused()) refused = true;
      }
      if (refused && !replanned_) {
        if (!replanWithoutRanges(replan_result)) break;
        running = 0;
      }
      while (running < thread_num) {
        std::shared_ptr<Slice> slice = ChooseNextSlice(*slice_manager_, options_->slice_max_failed_times);
        if (!slice) break;
        if (StartSliceCounted(slice, multi_, buffer_share_, speed_share_) == SUCCESSED) ++running;
      }
    }
    if (running <= 0) {
      if (!pause_.load()) break;
      continue;
    }
    if (curl_multi_poll(multi_, nullptr, 0, hooks_.wait_ms, nullptr) != CURLM_OK) break;
  }
  return replan_result;
}

}  // namespace teemo
