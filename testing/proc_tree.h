// A fixture process table for one test: /proc of a HostTree, read by the
// platform layer in place of the kernel's. A test writes the system times and the processes it needs,
// and rewrites them between samples to make time pass.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace testing_support {

struct FakeProcess {
  uint32_t pid = 0;
  // Host path the executable link names (need not exist); empty for none.
  std::string exe;
  std::vector<std::string> args;
  uint32_t parent_pid = 1;
  uint32_t uid = 0;
  uint64_t user_ticks = 0;
  uint64_t kernel_ticks = 0;
  uint64_t rss_kb = 0;
  // rchar and wchar of io; none leaves io unreadable.
  std::optional<std::pair<uint64_t, uint64_t>> io;
  // Private_Clean and Private_Dirty of smaps_rollup; none leaves it out.
  std::optional<std::pair<uint64_t, uint64_t>> private_kb;
  // Swap of smaps_rollup (written with private_kb).
  uint64_t swap_kb = 0;
};

// A process of the given id, executable link and arguments; the other
// fields as above.
FakeProcess MakeProcess(uint32_t pid, std::string exe = {}, std::vector<std::string> args = {});

class ProcTree {
 public:
  // Writes machine.json with "host_root" and the further facts given.
  explicit ProcTree(const ScopedRoot& root, nlohmann::json facts = nlohmann::json::object());

  const HostTree& host() const { return host_; }
  std::filesystem::path proc() const { return host_.Path("/proc"); }
  // The machine's "cpu" line in clock ticks.
  void SetSystemTicks(uint64_t user, uint64_t system, uint64_t idle) const;
  void RemoveSystemTimes() const;
  // Writes (or rewrites) the process's folder.
  void Write(const FakeProcess& process) const;
  void Remove(uint32_t pid) const;

 private:
  HostTree host_;
};

}  // namespace testing_support
