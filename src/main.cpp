#include "src/program_globals.h"
#include "src/win_main.h"

// The process-wide objects exist before main, built in their fixed order.
[[maybe_unused]] static const bool kProgramGlobals = BuildProgramGlobals();

int main() { return WinMain(platform::resources::CurrentModule()); }
