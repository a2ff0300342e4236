// The machine id as the processes of one executable share it. The first
// process of the executable that asks runs the generator and leaves the id
// in a small share file; processes running at the same time read it there
// instead of generating again. A new set of processes, after every holder
// has ended, generates anew.
//
// The share file is locked with flock: a generating process holds it
// exclusively, every process that has the id holds it shared for the rest of
// its life. The kernel drops a dead process's lock, so a process that dies
// while generating never blocks the others: they find no id in the file and
// generate their own (the generator gives the same id for the same machine).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace Farsel {

using MachineIdBytes = std::array<uint8_t, 16>;
using MachineIdGenerator = std::function<MachineIdBytes()>;

// Holds the share file (and its lock) for as long as the object lives.
class MachineIdShare {
 public:
  // Opens the share file at `path` (an empty path or a file that cannot be
  // opened: no sharing) and gets the id: from the file, or from `generate`.
  MachineIdShare(const std::string& path, const MachineIdGenerator& generate);
  ~MachineIdShare();
  MachineIdShare(const MachineIdShare&) = delete;
  MachineIdShare& operator=(const MachineIdShare&) = delete;

  const MachineIdBytes& id() const { return id_; }
  // Whether this process ran the generator.
  bool generated() const { return generated_; }

 private:
  int fd_ = -1;
  MachineIdBytes id_{};
  bool generated_ = false;
};

// The share file of the running executable: "farsel_machine_id_<name>_<hash
// of its path>" in $XDG_RUNTIME_DIR (as utils::EnvironmentPlace takes it),
// else in the application-data folder's
// "Corvane/farsel" (created); empty when neither can be named.
std::string MachineIdSharePath();

// The generator the SDK uses: the machine's own facts and the user's
// machine-id profile (ZVMacID::CSeqIDGenerator).
MachineIdBytes GenerateMachineId();

// 32 lower-case hexadecimal digits, two per byte in order.
std::string FormatMachineId(const MachineIdBytes& id);

}  // namespace Farsel
