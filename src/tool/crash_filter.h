// The crash filter: when the process dies of a fatal signal, one line naming
// the signal goes to the program log before the process ends as it would
// have without the filter (same signal, same core dump).
#pragma once

#include <csignal>

// The signal handler. It only does what is safe inside a signal handler:
// it formats the line on the stack, writes it with one write(2) to the
// descriptor opened beforehand, then lets the signal take its default course.
void OnUnhandledException(int signal, siginfo_t* info, void* context);

// Opens the log file for the filter (append, without following links) and
// installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
// SIGSYS; the calling thread gets an alternate stack, so that its stack
// overflowing is caught too.
// False when the log file cannot be opened or a handler cannot be set.
bool InstallCrashFilter();
// The same with a descriptor the filter takes over.
bool InstallCrashFilter(int log_fd);
