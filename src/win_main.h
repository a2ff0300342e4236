// The program's entry: start-up, the front end and its job, shutdown.
#pragma once

#include <chrono>

#include "platform/files/resources.h"
#include "src/boot/initialize.h"
#include "src/impl/install.h"

// Bounds of a run's waits. The shipped program (src/main.cpp) keeps these
// values; only the test build of the program (src/test_build/main.cpp) sets
// others, for end-to-end tests that would otherwise wait them out.
struct RunBounds {
  // How long a handed-over run waits for the newer installer's hand-shake.
  std::chrono::milliseconds handover_wait = Install::kChildReadyWait;
  // How long a silent handed-over run waits to see that its newer installer
  // does not end at once with a failure.
  std::chrono::milliseconds silent_handover_wait = Install::kSilentChildWait;
  // How long a run waits for another install to give up the installing flag.
  std::chrono::milliseconds installing_flag_wait = Install::kInstallingFlagWait;
  // How long shutdown waits for install threads still running.
  std::chrono::milliseconds install_thread_wait = boot::kInstallThreadExitWait;
  // How long start-up's app-information request waits on the fallback
  // transport (0: the transport's default).
  std::chrono::milliseconds app_info_fallback_wait{0};
  // The window of the download's speed floor (0: the download stage's own,
  // DownloadStage::kFloorWindow).
  std::chrono::milliseconds download_floor_window{0};
};

// Runs the whole installer and answers the process exit code (the run's
// result code). The command line is read from the process.
int WinMain(platform::resources::ModuleHandle instance, const RunBounds& bounds = {});
