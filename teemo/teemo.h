// The downloader's outward face. One facade serves any number of
// consecutive downloads; each start makes a run (an EntryHandler) that
// performs the whole download on a task of its own.
//
// start and setThreadNum are meant for one owning thread; stop, pause,
// resume, state and wait may come from any thread while a run goes on. The
// pointer to the current run is guarded, and a run being replaced is let go
// (and waited for) before the settings of the next one are written.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "teemo/options.h"

namespace teemo {

class Teemo {
 public:
  Teemo();
  // Waits until the current run's task has ended; a paused run, which
  // nobody could resume any more, is stopped first.
  virtual ~Teemo();
  Teemo(const Teemo&) = delete;
  Teemo& operator=(const Teemo&) = delete;

  // ALREADY_DOWNLOADING while a run is Downloading or Paused;
  // INVALID_THREAD_NUM above 100 (the count stays).
  Result setThreadNum(int32_t thread_num);

  // url and target_file_path are UTF-8; the target is made absolute
  // (Windows form) and may not be an existing folder. A redirect to a
  // scheme other than http or https ends the run with INVALID_URL. Early
  // errors (ALREADY_DOWNLOADING, INVALID_URL,
  // INVALID_TARGET_FILE_PATH) are delivered on a task of their own: the
  // result callback runs first, then the future becomes ready.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultFunctor result_functor, ProgressFunctor progress_functor,
                                   RealtimeSpeedFunctor speed_functor);
  // Ends the current run (CANCELED unless it completed anyway); does not wait.
  void stop();
  // Only while the run holds its slice plan; nothing otherwise.
  void pause();
  void resume();
  DownloadState state() const;
  // Blocks until the current run has ended; returns at once without one.
  void wait() const;

  // The settings of the next run; not to be changed while one goes on.
  Options& options();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace teemo
