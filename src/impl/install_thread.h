// The threads that run an install job's work: the install thread that runs
// Main and any thread the job starts for itself.
//
// Each thread holds a shared reference to what it was given (the job) until
// its function has returned, so the job is never freed under a running
// thread, whoever else lets it go. No thread is ever detached: a front end
// that stops waiting for its job hands the thread over, and shutdown joins
// every thread left (JoinAll) before the program's services stop, since the
// job's work uses the log, the reports, the IPC endpoint and the databases.
#pragma once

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

// Joins every thread not joined yet, waiting as long as they run; logs the
// wait when one is still running. Shutdown calls it before the services
// stop. Threads started meanwhile are joined too.
void JoinAll();

}  // namespace install_thread
