/*
 * Gathers reported lock waits in one process-wide, mutex-guarded list, emptied before Tell is
 * installed so that no earlier object's entries remain.
 */
#include "testing/lock_waits_told.h"

#include <mutex>

namespace testing_support {
namespace {

std::mutex g_mu;
LockWaitsTold::Told g_told;

void Tell(const std::string& path, std::chrono::milliseconds limit) {
  std::lock_guard lock(g_mu);
  g_told.emplace_back(path, limit);
}

}  // namespace

LockWaitsTold::LockWaitsTold() {
  {
    std::lock_guard lock(g_mu);
    g_told.clear();
  }
  previous_ = platform::SetLockWaitHandler(&Tell);
}

LockWaitsTold::~LockWaitsTold() { Restore(); }

LockWaitsTold::Told LockWaitsTold::told() const {
  std::lock_guard lock(g_mu);
  return g_told;
}

void LockWaitsTold::Restore() {
  // Keeps the destructor from undoing a handler set after an explicit Restore.
  if (restored_) return;
  platform::SetLockWaitHandler(previous_);
  restored_ = true;
}

}  // namespace testing_support
