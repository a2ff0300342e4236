/*
 * Lays out text files in the form of the kernel's /proc under a host tree, so that code which
 * reads process and CPU figures finds made-up ones. No table of processes is kept in memory: the
 * state is what lies on disk, and writing a changed FakeProcess again moves its counters on.
 * Figures that are optional decide whether a file exists at all.
 */
#include "testing/proc_tree.h"

#include <fmt/format.h>

namespace testing_support {

FakeProcess MakeProcess(uint32_t pid, std::string exe, std::vector<std::string> args) {
  FakeProcess p;
  p.pid = pid;
  p.exe = std::move(exe);
  p.args = std::move(args);
  return p;
}

ProcTree::ProcTree(const ScopedRoot& root, nlohmann::json facts) : host_(root, std::move(facts)) {
  std::filesystem::create_directories(proc());
}

void ProcTree::SetSystemTicks(uint64_t user, uint64_t system, uint64_t idle) const {
  // The second number, nice, stays 0; user, system and idle are the first, third and fourth.
  WriteHostFile(proc() / "stat",
                fmt::format("cpu  {} 0 {} {} 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0 0 0\n", user, system, idle));
}

void ProcTree::RemoveSystemTimes() const { std::filesystem::remove(proc() / "stat"); }

void ProcTree::Write(const FakeProcess& p) const {
  const auto dir = proc() / std::to_string(p.pid);
  std::filesystem::create_directories(dir);
  // The kernel cuts a name to 15 bytes: /usr/bin/a-very-long-program becomes "a-very-long-pro".
  const std::string comm = p.exe.empty() ? "kthread" : std::filesystem::path(p.exe).filename().string().substr(0, 15);
  // Fields 3 to 22 of stat; the name may hold blanks and parentheses.
  WriteHostFile(dir / "stat", fmt::format("{} ({}) S {} {} {} 0 -1 4194304 0 0 0 0 {} {} 0 0 20 0 3 0 777 0 0\n", p.pid,
                                          comm, p.parent_pid, p.pid, p.pid, p.user_ticks, p.kernel_ticks));
  WriteHostFile(dir / "status", fmt::format("Name:\t{}\nState:\tS (sleeping)\nUid:\t{}\t{}\t{}\t{}\n"
                                            "VmRSS:\t{} kB\nThreads:\t3\n",
                                            comm, p.uid, p.uid, p.uid, p.uid, p.rss_kb));
  std::string cmdline;
  // A NUL ends each argument, the last one too; no arguments give an empty file, as for a kernel
  // thread.
  for (const auto& arg : p.args) cmdline += arg + '\0';
  WriteHostFile(dir / "cmdline", cmdline);
  // Removed first, so that a rewrite without these figures does not leave the earlier ones behind.
  std::filesystem::remove(dir / "io");
  if (p.io) {
    WriteHostFile(dir / "io", fmt::format("rchar: {}\nwchar: {}\nsyscr: 1\nsyscw: 1\nread_bytes: 0\n"
                                          "write_bytes: 0\ncancelled_write_bytes: 0\n",
                                          p.io->first, p.io->second));
  }
  std::filesystem::remove(dir / "smaps_rollup");
  if (p.private_kb) {
    WriteHostFile(dir / "smaps_rollup",
                  fmt::format("55d0c0000000-7ffd00000000 ---p 00000000 00:00 0  [rollup]\nRss:  9000 kB\n"
                              "Pss:  8000 kB\nShared_Clean:  100 kB\nShared_Dirty:  0 kB\n"
                              "Private_Clean:  {} kB\nPrivate_Dirty:  {} kB\nSwap:  {} kB\n",
                              p.private_kb->first, p.private_kb->second, p.swap_kb));
  }
  std::error_code ec;
  // A link cannot be created over an existing name, so a rewrite must clear the old one.
  std::filesystem::remove(dir / "exe", ec);
  if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, dir / "exe");
}

void ProcTree::Remove(uint32_t pid) const { std::filesystem::remove_all(proc() / std::to_string(pid)); }

}  // namespace testing_support
