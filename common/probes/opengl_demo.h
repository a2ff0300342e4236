// The OpenGL demo check: the client's "opengl_checker.exe" (in the client's
// version folder) runs once and its exit code is kept as the REG_QWORD
// "OpenglDemoResult" under the HKEY_LOCAL_MACHINE environment key; reports
// read the stored number. Once a run stored 0 the check never runs again.
//
// The checker is started by its absolute path with an argument vector (no
// shell, nothing looked up), only when it is a regular file that neither the
// group nor others may write (otherwise anyone could put code there for us
// to run); it gets a time limit and is killed when that runs out.
#pragma once

#include <chrono>
#include <cstdint>

// The number reported while no result is stored.
inline constexpr int32_t kOpenglDemoUnknown = -10240;
// Results stored in place of an exit code: the checker was refused (not a
// regular file, or writable by others) and the checker ran out of time.
inline constexpr int32_t kOpenglCheckerRefused = 5;     // ERROR_ACCESS_DENIED
inline constexpr int32_t kOpenglCheckerTimedOut = 258;  // WAIT_TIMEOUT
// How long the checker may run.
inline constexpr std::chrono::milliseconds kOpenglCheckerTimeLimit{60000};

// The stored result; while none is stored, the first call of the process
// starts the check on a thread of its own and every call answers -10240
// without waiting.
int32_t GetOpenglDemoResult();

// At shutdown: kills a checker that still runs (its result is not stored,
// so the next run checks again), joins the check's thread and starts no
// further check in this process.
void StopOpenglDemo();

// Runs the check now (unless 0 is stored) and stores and answers its
// result: 0 without running when the checker is missing (nothing stored),
// else the exit code, the launch error, 5 for a refused checker or 258 when
// it ran past the limit; -10240 (nothing stored) when StopOpenglDemo ended
// it.
int32_t RunOpenglChecker(std::chrono::milliseconds time_limit = kOpenglCheckerTimeLimit);
