#include "platform/elevated/elevated_env.h"
#include "src/program_globals.h"
#include "src/win_main.h"

// An elevated run in a root another user may change is that user's run
// from the start: before the process-wide objects, before any thread.
[[maybe_unused]] static const bool kRootOwnersIdentity = boot::TakeRootOwnersIdentity();
// A run that keeps root: what its environment names of code and places is
// gone since the program's first function (platform/elevated/roots_own_start.cpp);
// this fixes what the display would otherwise choose, before any thread.
[[maybe_unused]] static const bool kUsersCodeOut = (platform::elevated_env::KeepUsersCodeOut(), true);
// The process-wide objects exist before main, built in their fixed order.
[[maybe_unused]] static const bool kProgramGlobals = BuildProgramGlobals();

int main() { return WinMain(platform::resources::CurrentModule()); }
