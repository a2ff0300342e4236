// The threads that run an install job's work: the install thread that runs
// Main and any thread the job starts for itself.
//
// Each thread holds a shared reference to what it was given (the job) until
// its function has returned, so the job is never freed under a running
// thread, whoever else lets it go. No thread is ever detached: a front end
// that stops waiting for its job hands the thread over, and shutdown joins
// every thread left (JoinAll) before the program's services stop, since the
// job's work uses the log, the reports, the IPC endpoint and the databases.
// A thread that has not ended by shutdown's limit is not waited for longer:
// the program then ends without stopping its services (boot::Uninitialize).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace install_thread {

using Id = uint64_t;

// Starts `fn` on a new thread that keeps `keep_alive` until `fn` returns.
// None when the thread could not be started (then `fn` never runs).
std::optional<Id> Start(std::shared_ptr<void> keep_alive, std::function<void()> fn);

// Whether the thread has returned from its function.
bool HasEnded(Id id);

// Whether the calling thread is that thread.
bool IsCurrent(Id id);

// Waits for the thread to end and joins it; nothing for an unknown id, one
// joined already, or the calling thread's own id.
void Join(Id id);

// Joins every thread not joined yet; logs the wait when one is still
// running. Threads started meanwhile are joined too. Without a limit it
// waits as long as they run and returns true; with one, it returns false
// when a thread still runs once the limit is over (that thread stays, not
// joined). Shutdown calls it with a limit before the services stop.
bool JoinAll(std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace install_thread
