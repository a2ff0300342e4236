// SIGTERM, SIGHUP and SIGINT (a logout, a service manager stopping the
// session, Ctrl-C on a terminal) end a run the way a stop by the user does:
// the job is stopped and the run goes through its whole shutdown (its
// report, the firewall rule removed, the log's end), instead of the process
// dying where it stands. A signal that the parent set to be ignored (nohup)
// stays ignored.
//
// The signal handler only writes the signal's number to a pipe; a watcher
// thread of its own reads it and calls the handler given to OnStop there.
// Children started meanwhile get the default actions back when they start
// a program, and no signal mask is changed.
#pragma once

#include <functional>
#include <thread>

namespace boot {

// Whether the StopSignals of the run caught a signal (from the watcher's
// reading of it until the StopSignals is gone). Start-up's web requests,
// made before there is a front end for the signal to stop, take it as their
// stop, so that a caught signal ends them at once. Safe from any thread.
bool StopRequested();

class StopSignals {
 public:
  // What the caught signals do once the object is gone.
  enum class AtEnd {
    kRestore,  // the actions they had before
    // Ignored: for the program's own run, whose exit code a signal in its
    // last moments must not change (as the default action would).
    kIgnore,
  };

  // Catches SIGTERM, SIGHUP and SIGINT from now on, each unless it is
  // ignored. When the pipe or the thread cannot be made, the signals keep
  // their actions.
  explicit StopSignals(AtEnd at_end = AtEnd::kRestore);
  // The actions of `at_end`, then the watcher ends (after a handler call in
  // progress has returned).
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // What a caught signal does, called on the watcher thread with the
  // signal's number. A signal caught before there was a handler is handed
  // to it now, on the calling thread.
  void OnStop(std::function<void(int signal)> handler);

 private:
  void Watch();

  const AtEnd at_end_;
  std::thread watcher_;
};

}  // namespace boot
