#pragma once

namespace boot {

// Start-up of a run: the log first, then the run's command line.
void Initialize();
// Shutdown of a run, the log last.
void Uninitialize();

}  // namespace boot
