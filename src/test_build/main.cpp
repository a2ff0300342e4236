// The installer as end-to-end tests run it (build/bin/test_build/
// NuvarelInstaller): the shipped program, except that bounds of its waits
// come from the environment when set, so that a test neither waits them out
// nor loses a race against them on a busy machine. The shipped program
// (src/main.cpp) reads none of these variables.
//
//   NUVAREL_TEST_HANDOVER_WAIT_MS         the newer installer's hand-shake
//   NUVAREL_TEST_SILENT_HANDOVER_WAIT_MS  a silent run's wait for a newer
//                                         installer that ends at once
//   NUVAREL_TEST_INSTALL_THREAD_WAIT_MS   shutdown's wait for install threads
//   NUVAREL_TEST_INSTALLING_FLAG_WAIT_MS  the wait for another install's flag
//   NUVAREL_TEST_APP_INFO_FALLBACK_MS     start-up's app-information request
//                                         over the fallback transport
//   NUVAREL_TEST_DOWNLOAD_FLOOR_WINDOW_MS the window of the download's speed
//                                         floor
//
// Each is a whole number of milliseconds from 1 to 600000; other values are
// ignored.
#include <chrono>
#include <cstdlib>

#include "platform/elevated/elevated_env.h"
#include "src/program_globals.h"
#include "src/win_main.h"

namespace {

void ReadBound(const char* name, std::chrono::milliseconds* bound) {
  const char* text = std::getenv(name);
  if (text == nullptr) return;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (end != text && *end == '\0' && ms > 0 && ms <= 600000) *bound = std::chrono::milliseconds(ms);
}

}  // namespace

// An elevated run in a root another user may change is that user's run
// from the start: before the process-wide objects, before any thread.
[[maybe_unused]] static const bool kRootOwnersIdentity = boot::TakeRootOwnersIdentity();
// A run that keeps root: what its environment names of code and places is
// gone since the program's first function (platform/elevated/roots_own_start.cpp);
// this fixes what the display would otherwise choose, before any thread.
[[maybe_unused]] static const bool kUsersCodeOut = (platform::elevated_env::KeepUsersCodeOut(), true);
// The process-wide objects exist before main, built in their fixed order.
[[maybe_unused]] static const bool kProgramGlobals = BuildProgramGlobals();

int main() {
  RunBounds bounds;
  ReadBound("NUVAREL_TEST_HANDOVER_WAIT_MS", &bounds.handover_wait);
  ReadBound("NUVAREL_TEST_SILENT_HANDOVER_WAIT_MS", &bounds.silent_handover_wait);
  ReadBound("NUVAREL_TEST_INSTALL_THREAD_WAIT_MS", &bounds.install_thread_wait);
  ReadBound("NUVAREL_TEST_INSTALLING_FLAG_WAIT_MS", &bounds.installing_flag_wait);
  ReadBound("NUVAREL_TEST_APP_INFO_FALLBACK_MS", &bounds.app_info_fallback_wait);
  ReadBound("NUVAREL_TEST_DOWNLOAD_FLOOR_WINDOW_MS", &bounds.download_floor_window);
  return WinMain(platform::resources::CurrentModule(), bounds);
}
