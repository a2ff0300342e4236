/*
 * Runs the virtualization probe against made-up machines: a scripted CPUID source stands in for
 * the processor, and a host tree under a scoped root supplies /dev/kvm and /proc/cpuinfo. One test
 * walks a table of facts and compares both the returned state and the stored value; the other
 * shares one probe record among threads and then changes the facts. The facts must be in place
 * before the first query, because a record keeps its first answer.
 */
#include "common/probes/vt_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "platform/system/sysinfo.h"
#include "testing/host_tree.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"

namespace {

using testing_support::kProductKey;

using platform::sysinfo::CpuidRegs;

// Packs four characters into a register word in memory order, as CPUID returns vendor text. The
// array length of 5 admits four letters plus the terminating zero, which is not copied.
uint32_t Word(const char (&s)[5]) {
  uint32_t v = 0;
  std::memcpy(&v, s, 4);
  return v;
}

// A processor of the given vendor ("GenuineIntel" split in three words)
// whose leaf 1 ECX carries the VMX bit or not.
platform::sysinfo::CpuidSource Cpu(const char (&b)[5], const char (&d)[5], const char (&c)[5], bool vmx) {
  std::map<uint32_t, CpuidRegs> leaves;
  // The vendor text lies in EBX, EDX, ECX, while the struct takes ECX before EDX; hence the
  // parameters come as b, d, c and are stored as b, c, d.
  leaves[0] = {0x16, Word(b), Word(c), Word(d)};
  leaves[1] = {0, 0, vmx ? 1u << 5 : 0u, 0};
  // The map is captured by value, so the source stays valid after Cpu returns. A leaf that was not
  // scripted reads as all zeros.
  return [leaves](uint32_t leaf, uint32_t) {
    const auto it = leaves.find(leaf);
    return it == leaves.end() ? CpuidRegs{} : it->second;
  };
}

// Nullopt means the value was never written, which keeps that case apart from a stored -1.
std::optional<int64_t> StoredVtState() {
  if (!base::RegHasQword(kProductKey, u"VtState")) return std::nullopt;
  return static_cast<int64_t>(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"VtState", 0));
}

TEST(VtProbe, AnswerFromUnprivilegedFacts) {
  const auto intel = Cpu("Genu", "ineI", "ntel", true);
  struct {
    const char* name;
    platform::sysinfo::CpuidSource cpu;
    bool kvm_device;       // /dev/kvm as a character device (a link to /dev/null)
    const char* kvm_file;  // /dev/kvm as a plain file instead
    const char* cpuinfo;   // nullptr: no /proc/cpuinfo
    int32_t want;
    std::optional<int64_t> stored;
  } cases[] = {
      {"kvm device", intel, true, nullptr, nullptr, kVtEnabled, 1},
      {"processor flag vmx", intel, false, nullptr, "flags\t\t: fpu vme vmx sse\n", kVtEnabled, 1},
      {"processor flag svm", intel, false, nullptr, "flags\t\t: fpu svm\n", kVtEnabled, 1},
      {"no flag: switched off in the firmware", intel, false, nullptr, "flags\t\t: fpu vme sse\n", kVtDisabled, 0},
      {"a plain file named kvm is no device", intel, false, "x", "flags\t\t: fpu\n", kVtDisabled, 0},
      {"nothing to tell: no answer, stored as such", intel, false, nullptr, nullptr, kVtUnknown, -1},
      {"Intel processor without VMX is off whatever the files say", Cpu("Genu", "ineI", "ntel", false), true, nullptr,
       "flags\t\t: vmx\n", kVtDisabled, 0},
      {"other vendor: the files decide", Cpu("Cent", "aurH", "auls", false), false, nullptr, "flags\t\t: vmx\n",
       kVtEnabled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sysinfo::ScopedCpuidSource cpu(c.cpu);
    testing_support::ScopedRoot root;
    testing_support::HostTree tree(root);
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
    if (c.kvm_device) tree.Link("/dev/kvm", "/dev/null");
    if (c.kvm_file) tree.Write("/dev/kvm", c.kvm_file);
    if (c.cpuinfo) tree.Write("/proc/cpuinfo", c.cpuinfo);
    // A new record for each case starts at kVtNotProbed; a shared one would repeat the first
    // case's answer.
    VtDriverProbe probe;
    EXPECT_EQ(QueryVtStateByDriver(probe), c.want);
    EXPECT_EQ(StoredVtState(), c.stored);
  }
}

TEST(VtProbe, FirstAnswerIsKeptAndNotStoredAgain) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
  tree.Write("/proc/cpuinfo", "flags\t\t: vmx\n");
  platform::sysinfo::ScopedCpuidSource cpu(Cpu("Genu", "ineI", "ntel", true));
  VtDriverProbe probe;
  int32_t states[4] = {};
  {
    std::vector<std::thread> threads;
    // Each thread writes its own slot, so the probe is the only thing they share.
    for (int32_t& s : states) threads.emplace_back([&probe, &s] { s = QueryVtStateByDriver(probe); });
    for (auto& t : threads) t.join();
  }
  for (int32_t s : states) EXPECT_EQ(s, kVtEnabled);
  // Facts change, the stored value is changed by someone else: the probe
  // answers from its state and stores nothing.
  tree.Write("/proc/cpuinfo", "flags\t\t: fpu\n");
  // No state has the number 7, so a second store by the probe would show.
  EXPECT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"VtState", 7));
  EXPECT_EQ(QueryVtStateByDriver(probe), kVtEnabled);
  EXPECT_EQ(StoredVtState(), 7);
}

}  // namespace
