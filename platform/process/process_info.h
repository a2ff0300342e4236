// Facts of the running process in the Windows model.
#pragma once

#include <cstdint>
#include <string>

namespace platform::process_info {

// This executable's full path in Windows form (Z:\... for a host path outside
// every drive folder).
std::u16string ExecutablePath();
uint32_t CurrentProcessId();
// The kernel's id of the calling thread, as Windows' GetCurrentThreadId gives a
// small number unique among the running threads.
uint32_t CurrentThreadId();

}  // namespace platform::process_info
