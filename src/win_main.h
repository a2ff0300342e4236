// The program's entry: start-up, the front end and its job, shutdown.
#pragma once

#include "platform/resources.h"

// Runs the whole installer and answers the process exit code (the run's
// result code). The command line is read from the process.
int WinMain(platform::resources::ModuleHandle instance);
