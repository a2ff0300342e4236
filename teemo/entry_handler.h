// One download run: the file information (a HEAD request), the slice plan
// (resumed from the index or fresh), the transfers of every slice through
// one libcurl multi handle, flush and index every 10 s, restarts of failed
// slices, and the finish (completion check, rename, index removal).
//
// Control from other threads (the facade): stop, pause and resume only
// write atomic flags, set the stop event and wake the run's thread through
// curl_multi_wakeup and a condition variable, so the run reacts at once. A
// stop also ends a running file-information request from inside libcurl's
// transfer-info callback, which looks at the stop flag.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "teemo/options.h"

namespace teemo {

class ProgressHandler;
class ScopedCurl;
class SliceManager;
class SpeedHandler;

// Flush and index rhythm of the transfer loop.
inline constexpr std::chrono::milliseconds kIndexUpdateInterval{10000};
// Longest wait of one pass of the transfer loop when nothing happens.
inline constexpr int kLoopWaitMs = 1000;

// How a run drives libcurl: the call that moves its transfers on and the
// longest wait of one pass of its loops. Tests replace them to make
// transfers end inside one call and to make an idle wait unmistakable.
struct LoopHooks {
  std::function<CURLMcode(CURLM*, int*)> perform = &curl_multi_perform;
  int wait_ms = kLoopWaitMs;
};

// The answer of the file-information request (of its final response).
struct FileInfo {
  bool accept_ranges = true;
  int64_t content_length = -1;
  std::string content_md5;
  std::string redirect_url;

  // Forgets what an earlier response (a redirect) said.
  void resetForResponse() {
    accept_ranges = true;
    content_length = -1;
    content_md5.clear();
  }
};

class Slice;

// The next slice to (re)start, by the first rule that applies: the first
// Unfetched slice; the first Failed slice with tries left (slices that used
// up theirs are passed over); none while any slice is Downloading; the
// first TransferEnded slice, which becomes Completed when the file size is
// unknown or every byte is there (none is chosen then), and is otherwise
// chosen again as a failure. Null when nothing is to start.
std::shared_ptr<Slice> ChooseNextSlice(SliceManager& manager, int32_t max_failed_times);
// Sets the slice Fetched and starts it with at most the bytes it still
// misses as buffer; a start that fails counts as a failure of the slice.
Result StartSliceCounted(const std::shared_ptr<Slice>& slice, CURLM* multi, int64_t buffer_size, int32_t max_speed);

// libcurl's header and body callbacks of the file-information request.
size_t __WriteHeaderCallback(char* data, size_t size, size_t count, void* file_info);
size_t __WriteBodyCallback(char* data, size_t size, size_t count, void* user);

class EntryHandler {
 public:
  explicit EntryHandler(LoopHooks hooks = {});
  // Waits until the run's task has ended.
  virtual ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Clears the flags, resets the stop event, sets the state Downloading and
  // launches the run's task. options must outlive the run.
  std::shared_future<Result> start(Options* options);
  std::shared_future<Result> future() const { return future_; }

  // Thread-safe controls.
  void stop();
  // False (and nothing changes) while the run holds no slice plan.
  bool pause();
  bool resume();
  DownloadState state() const { return state_.load(); }
  bool holdsSlicePlan() const { return has_slice_manager_.load(); }

 private:
  Result runTask();
  Result download();
  // The steps of download(), in their order. The file information, asked
  // for again up to the options' retries while not stopped and no redirect
  // was refused.
  Result fetchFileInfoWithRetries(FileInfo& file_info);
  // The slice plan: the one an earlier run left for the same file, else a
  // fresh one.
  Result planSlices(const FileInfo& file_info);
  // The shares of buffer and speed of the slices that run together, and
  // the first `thread_num` (at most) unfetched slices started.
  Result startFirstSlices(int32_t thread_num);
  // The progress and speed tasks the options ask for.
  void startCompanions();
  // The transfer loop, until every transfer has ended or the run is
  // stopped; the result of a replan without ranges that failed, else
  // SUCCESSED.
  Result runTransfers(int32_t thread_num);
  bool fetchFileInfo(const std::string& url, FileInfo& file_info);
  void updateSliceStatus();
  // Fails every running slice whose transfer received less than the
  // options' floor over a whole window, as a broken transfer fails
  // (counted, started again while it has tries left), and tells it once.
  // A slice's window starts with its transfer. True when the run has given
  // up enough transfers under the floor to end.
  bool failSlicesUnderFloor(std::chrono::steady_clock::time_point now);
  // Moves every window on by the time the run stood paused.
  void shiftFloorWindows(std::chrono::steady_clock::duration paused);
  // The options' fault callback, once per kind and run.
  void tellFault(Fault::Kind kind, std::string text);
  // Where a refused redirect of `handle`'s transfer (begun at `url`) led.
  void tellRefusedRedirect(CURL* handle, const std::string& url);
  // A fresh plan of one slice without end after the server answered a
  // range request with the whole file. False when that cannot be made.
  bool replanWithoutRanges(Result& result);
  void wake();
  bool setPaused(bool paused);
  // Waits while paused; returns when resumed or stopped.
  void waitWhilePaused();
  void setMulti(CURLM* multi);
  friend int FileInfoXferInfo(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  const LoopHooks hooks_;
  std::shared_future<Result> future_;
  Options* options_ = nullptr;
  std::shared_ptr<SliceManager> slice_manager_;
  std::shared_ptr<ProgressHandler> progress_handler_;
  std::shared_ptr<SpeedHandler> speed_handler_;
  CURLM* multi_ = nullptr;
  std::shared_ptr<ScopedCurl> probe_;
  std::atomic<bool> user_stop_{false};
  std::atomic<bool> pause_{false};
  std::atomic<DownloadState> state_{DownloadState::Stopped};
  std::atomic<bool> has_slice_manager_{false};
  bool replanned_ = false;
  // A transfer was redirected to a scheme other than http or https, or
  // from https to http (the run's task).
  bool refused_redirect_ = false;
  int64_t buffer_share_ = 0;
  int32_t speed_share_ = -1;
  // The speed floor's window of each running transfer: its handle (a
  // restart makes a new one), its start and the slice's bytes then.
  struct FloorWindow {
    CURL* handle = nullptr;
    std::chrono::steady_clock::time_point since;
    int64_t bytes = 0;
  };
  std::map<const Slice*, FloorWindow> floor_windows_;
  // Transfers of the run given up under the floor; at the options'
  // slice_max_failed_times the run ends, so that a server that trickles on
  // every connection holds a run for a few windows, not for three windows
  // per slice.
  int32_t floor_failures_ = 0;
  bool told_refused_redirect_ = false;
  bool told_under_floor_ = false;

  // Guards the multi handle as seen by wake() and the pause wait.
  std::mutex wake_mutex_;
  std::condition_variable wake_cond_;
  CURLM* wake_multi_ = nullptr;
};

}  // namespace teemo
