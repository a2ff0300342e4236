// The setup program that a run may leave running. A stop does not interrupt
// a component's setup program, and shutdown gives up waiting for it after
// its bounds, so the program can outlive the run that started it. While it
// waits for a setup program, the run records it in the root (machine-wide,
// as the installing flag is); a later run that finds the recorded program
// still running waits for it before it installs anything, so that two setup
// programs of the engine never run at once and no run unpacks into a
// staging folder that a setup program still reads.
//
// A lock that the setup program inherited would not do: it passes on to
// whatever that program starts, which may live for good.
//
// Threads: Record and Forget on the install thread; Unfinished from any.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace running_setup {

// A process as the record names it. A pid alone is reused: the start time,
// counted from the boot, and the boot's id tell the process apart from any
// later one with that id.
struct Identity {
  uint32_t pid = 0;
  uint64_t start_time = 0;  // 100 ns units since the boot (/proc/<pid>/stat)
  std::string boot_id;
  bool operator==(const Identity&) const = default;
};

// The identity of a running process; nullopt when it has ended (a zombie
// included) or cannot be read.
std::optional<Identity> IdentityOf(uint32_t pid);

// Where the record lives: "Corvane\Nuvarel\setup_program.json" in the
// machine's program data folder (C:\ProgramData).
std::u16string RecordPath();

// Records the setup program this run has started and now waits for;
// false when the record could not be written. The process also keeps it as
// unfinished (Unfinished) until Forget.
bool Record(const Identity& program);
// The program has been seen to end: its record goes, when it still names it.
void Forget(const Identity& program);
// The pid of the setup program this process recorded and has not seen end:
// the one a run that ends now leaves running.
std::optional<uint32_t> Unfinished();

// The program that the record names; nullopt when there is none. A record
// that is no record of ours (damaged, too large, no regular file) is logged
// and removed: it cannot name a program to wait for.
std::optional<Identity> Recorded();

// The recorded program held through a pidfd, when it still runs (the same
// process: pid, start time and boot alike); nullopt when it has ended.
std::optional<platform::process::Process> OpenIfRunning(const Identity& program);

enum class WaitEnd { kEnded, kStopped, kTimedOut };
// Waits until the program ends, the process stop is requested (its
// descriptor is watched), `stopped` answers true (asked at least every
// 250 ms), or `limit` has passed. A stop wins over an end seen at the same
// time.
WaitEnd WaitForEnd(const platform::process::Process& program, std::chrono::milliseconds limit,
                   const std::function<bool()>& stopped);

}  // namespace running_setup
