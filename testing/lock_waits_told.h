// Records what the lock-wait handler of the platform layer is told (the
// path of each held file it names and the bound of that wait) while an
// object of this kind lives, and puts the handler before it back at the
// end. One at a time in a process.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/sqlite_busy.h"

namespace testing_support {

class LockWaitsTold {
 public:
  using Told = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

  LockWaitsTold();
  ~LockWaitsTold();
  LockWaitsTold(const LockWaitsTold&) = delete;
  LockWaitsTold& operator=(const LockWaitsTold&) = delete;

  // What was told so far, in order.
  Told told() const;
  // Puts the handler before this one back now (also done at the end).
  void Restore();

 private:
  platform::LockWaitHandler previous_;
  bool restored_ = false;
};

}  // namespace testing_support
