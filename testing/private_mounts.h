// Mounts of a test process's own.
#pragma once

#include <sched.h>
#include <sys/mount.h>

namespace testing_support {

// Moves the calling thread into a mount namespace of its own, whose mounts
// reach no other process: the threads it starts later and the programs they
// start inherit it. False when the process may not (not root).
inline bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace testing_support
