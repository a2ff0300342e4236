// The two companion tasks of a download run: progress every 500 ms and
// speed every 1000 ms. Both wait on the options' stop event and end when it
// is set; the destructor waits for the task to end.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "teemo/options.h"

namespace teemo {

class SliceManager;

inline constexpr int32_t kProgressIntervalMs = 500;
inline constexpr int32_t kSpeedIntervalMs = 1000;

class ProgressHandler {
 public:
  // Starts the task when both are present.
  ProgressHandler(Options* options, std::shared_ptr<SliceManager> slice_manager);
  virtual ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  void run();

  std::future<void> task_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

class SpeedHandler {
 public:
  // init_total: bytes already there when the transfers began (not reported
  // as speed).
  SpeedHandler(int64_t init_total, Options* options, std::shared_ptr<SliceManager> slice_manager);
  virtual ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  void run();

  std::future<void> task_;
  int64_t init_total_;
  int64_t last_total_;
  Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace teemo
