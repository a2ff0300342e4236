// Who a process ran as, for the tests of elevated runs: a stand-in program
// that records its ids, its capabilities and the environment variables that
// say whose session it is into a folder of root's that anyone may write and
// only root may read, and the reading of such a record or of a running
// process's own /proc status.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace testing_support {

// The ids and capabilities of a process as /proc/<pid>/status gives them,
// blanks between the numbers: "Uid" real, effective, saved and file-system
// uid; "Gid" the same for groups; "Groups"; "CapEff"; "CapPrm"; for a
// recording program also "Tty" (its controlling terminal's device number
// from /proc/<pid>/stat, 0 for none) and "Fds" (what its descriptors lead
// to); and the recorded environment ("HOME", "USER", ...; absent when it
// was unset).
struct RanAs {
  std::map<std::string, std::string> status;
  std::map<std::string, std::string> env;
};

// The same read from text of that form (lines "Key:\tvalue" of the status,
// "env NAME=value" of the environment); nullopt when it has no "Uid".
std::optional<RanAs> RanAsFromText(const std::string& text);
// The status of a running process or thread (a /proc/<pid>/status or
// /proc/<pid>/task/<tid>/status file); nullopt when it cannot be read.
std::optional<RanAs> StatusOf(const std::filesystem::path& status_file);

// Whether `ran` shows a process wholly of user `uid` and group `gid`: every
// uid and gid theirs and no capability, effective or permitted.
::testing::AssertionResult RanWhollyAs(const std::optional<RanAs>& ran, uid_t uid, gid_t gid);

class RanAsRecords {
 public:
  // A fresh folder in /tmp, root's, mode 1733.
  RanAsRecords();
  ~RanAsRecords();
  RanAsRecords(const RanAsRecords&) = delete;
  RanAsRecords& operator=(const RanAsRecords&) = delete;

  // A shell script that records who runs it as `name` and exits with 0.
  std::string Script(const std::string& name) const;
  // The script written at `program` (folders made, everyone may run it).
  void WriteProgram(const std::filesystem::path& program, const std::string& name) const;
  // A program of the system (root's, outside any root) that records as
  // `name`: <folder>/bin/<name>.
  std::filesystem::path SystemProgram(const std::string& name) const;

  // The record of `name`, once it is there; nullopt when none came within
  // `timeout`.
  std::optional<RanAs> Wait(const std::string& name,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Removes the record of `name`, so that the next run records afresh.
  void Forget(const std::string& name) const;

 private:
  std::filesystem::path folder_;
};

// What a child of the test reported after doing what an elevated program of
// ours does first (platform::become_roots_user::BecomeRootsUser), then `then`.
struct ElevatedStart {
  std::string refused;        // the one line, when it did not become the user
  std::optional<RanAs> self;  // its own ids and environment afterwards
  bool way_back = false;      // it could make itself root again
  bool dumpable = false;      // others of its user could trace it, read its /proc
  std::string then;           // what `then` said went wrong
};
// Forks that child, which first sets up its environment with `before`, and
// reads its report. The child makes no thread and ends with _exit.
ElevatedStart StartElevated(const std::function<void()>& before = {}, const std::function<std::string()>& then = {});

// A user other than root whose primary group has no other member (a
// user's private group), not `besides`; nullopt when the machine has none.
std::optional<std::pair<uid_t, gid_t>> UserWithPrivateGroup(uid_t besides);
// A group with at least two users other than root as members; nullopt when
// the machine has none.
std::optional<gid_t> SharedGroup();

}  // namespace testing_support
