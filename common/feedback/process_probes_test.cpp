/*
 * These tests run the per-process probes on real child processes, and the memory probe also on a
 * fake process tree with fixed figures. Children that stay alive print "ready" before they are
 * sampled, so a measurement does not race their start. The sampler map belongs to the whole test
 * program.
 */
#include "common/feedback/process_probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/proc_tree.h"
#include "testing/scoped_root.h"
#include "testing/test_child.h"

namespace {

using testing_support::StartTestChild;

// Takes the map's lock itself, so a caller must not hold it already: std::mutex is not recursive.
bool HasSampler(uint32_t pid) {
  std::lock_guard lock(CpuSamplers().lock);
  return CpuSamplers().samplers.count(pid) != 0;
}

TEST(GetProcessCpuUsage, IdZeroIsMinusOneWithoutASampler) {
  EXPECT_EQ(GetProcessCpuUsage(0), -1);
  // Id 0 returns before the map is touched; the lookup with operator[] would have left an entry.
  EXPECT_FALSE(HasSampler(0));
}

TEST(GetProcessCpuUsage, BusyChildUsesAtMostOneProcessorsShare) {
  auto child = StartTestChild({"spin"});
  ASSERT_TRUE(child);
  ASSERT_EQ(child->ReadLine(), "ready");
  const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(processors, 0);
  const int32_t percent = GetProcessCpuUsage(child->process.pid());
  // One busy thread is at most one processor's share of the machine (plus
  // the clock ticks' granularity over a quarter second); on a loaded machine
  // it may get less, never nothing.
  EXPECT_GE(percent, 1);
  // With 4 processors a full share is 25 and the bound is 120 / 4 + 1 = 31.
  EXPECT_LE(percent, 120 / processors + 1);
  EXPECT_TRUE(HasSampler(child->process.pid()));
}

TEST(GetProcessCpuUsage, EndedProcessGivesMinusOne) {
  auto child = StartTestChild({"exit", "0"});
  ASSERT_TRUE(child);
  const uint32_t pid = child->process.pid();
  child->process.Wait(std::chrono::seconds(30));
  // Minus one comes after three failed tries with a 250 ms wait after each, so this call takes at
  // least 750 ms.
  EXPECT_EQ(GetProcessCpuUsage(pid), -1);
}

TEST(PruneCpuSamplers, KeepsOnlyTheGivenIds) {
  auto a = StartTestChild({"wait"});
  auto b = StartTestChild({"wait"});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->ReadLine(), "ready");
  ASSERT_EQ(b->ReadLine(), "ready");
  const uint32_t pa = a->process.pid(), pb = b->process.pid();
  EXPECT_GE(GetProcessCpuUsage(pa), 0);
  EXPECT_GE(GetProcessCpuUsage(pb), 0);
  // While this second owner lives, no new sampler can get the same address, so the equal pointers
  // below prove that the entry was not dropped and made anew.
  std::shared_ptr<base::ProcessCpuUsage> kept;
  {
    std::lock_guard lock(CpuSamplers().lock);
    kept = CpuSamplers().samplers.at(pa);
  }
  PruneCpuSamplers({});  // an empty set drops nothing
  EXPECT_TRUE(HasSampler(pa) && HasSampler(pb));
  PruneCpuSamplers({static_cast<int32_t>(pa)});
  EXPECT_FALSE(HasSampler(pb));
  // A's sampler, with its last measurement, stays: its next value needs no new baseline.
  {
    std::lock_guard lock(CpuSamplers().lock);
    EXPECT_EQ(CpuSamplers().samplers.at(pa), kept);
  }
  EXPECT_NE(kept->last_sample_tick, 0u);
  EXPECT_EQ(EraseCpuSampler(pa), 1u);
  EXPECT_EQ(EraseCpuSampler(pa), 0u);
}

TEST(GetPrivateMemoryKb, SumsThePrivatePages) {
  testing_support::ScopedRoot root;
  {
    const auto self = platform::procfs::ProcDir::Open(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_GT(GetPrivateMemoryKb(*self), 0u);
  }
  testing_support::ProcTree tree(root);
  auto with = testing_support::MakeProcess(5000001, "/opt/x.exe");
  with.private_kb = std::make_pair(100, 412);
  tree.Write(with);
  auto swapped = testing_support::MakeProcess(5000003, "/opt/z.exe");
  swapped.private_kb = std::make_pair(100, 412);
  swapped.swap_kb = 2048;  // swapped-out private pages count too
  tree.Write(swapped);
  tree.Write(testing_support::MakeProcess(5000002, "/opt/y.exe"));  // smaps_rollup unreadable
  // 100 + 412 = 512; with 2048 swapped out, 2560.
  EXPECT_EQ(GetPrivateMemoryKb(*platform::procfs::ProcDir::Open(5000001)), 512u);
  EXPECT_EQ(GetPrivateMemoryKb(*platform::procfs::ProcDir::Open(5000003)), 2560u);
  EXPECT_EQ(GetPrivateMemoryKb(*platform::procfs::ProcDir::Open(5000002)), 0u);
}

}  // namespace
