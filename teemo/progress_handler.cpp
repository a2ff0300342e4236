/*
 * Reports a run's progress and speed by polling the slice manager from two background tasks. The
 * stop event must be set before a handler is destroyed, or its destructor keeps waiting for the
 * task.
 */
#include "teemo/progress_handler.h"

#include "teemo/slice_manager.h"

namespace teemo {

ProgressHandler::ProgressHandler(Options* options, std::shared_ptr<SliceManager> slice_manager)
    : options_(options), slice_manager_(std::move(slice_manager)) {
  // Started in the body, once every member is set: task_ is declared first, so its initializer
  // would start run before the pointers it reads are there.
  if (options_ != nullptr && slice_manager_) task_ = std::async(std::launch::async, [this] { run(); });
}

ProgressHandler::~ProgressHandler() {
  if (task_.valid()) task_.wait();
}

void ProgressHandler::run() {
  for (;;) {
    // Both the timer and the way out: once the event is set, no last report is made.
    if (options_->stop_event->wait(kProgressIntervalMs)) return;
    if (options_->progress_functor) {
      options_->progress_functor(slice_manager_->fileSize(), slice_manager_->totalDownloaded());
    }
  }
}

SpeedHandler::SpeedHandler(int64_t init_total, Options* options, std::shared_ptr<SliceManager> slice_manager)
    : init_total_(init_total), last_total_(init_total), options_(options), slice_manager_(std::move(slice_manager)) {
  if (options_ != nullptr && slice_manager_) task_ = std::async(std::launch::async, [this] { run(); });
}

SpeedHandler::~SpeedHandler() {
  if (task_.valid()) task_.wait();
}

void SpeedHandler::run() {
  for (;;) {
    if (options_->stop_event->wait(kSpeedIntervalMs)) return;
    const int64_t total = slice_manager_->totalDownloaded();
    // A smaller total means slices dropped their progress: nothing is
    // reported until the total is back where it was.
    if (total < last_total_) continue;
    // Totals of 900, 400 and 1000 report nothing for the 400, then 100.
    const int64_t speed = total - last_total_;
    last_total_ = total;
    if (options_->speed_functor) options_->speed_functor(speed);
  }
}

}  // namespace teemo
