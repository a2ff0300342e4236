#include "src/program_globals.h"
#include "src/win_main.h"

// An elevated run in a root another user may change is that user's run
// from the start: before the process-wide objects, before any thread.
[[maybe_unused]] static const bool kRootOwnersIdentity = boot::TakeRootOwnersIdentity();
// The process-wide objects exist before main, built in their fixed order.
[[maybe_unused]] static const bool kProgramGlobals = BuildProgramGlobals();

int main() { return WinMain(platform::resources::CurrentModule()); }
