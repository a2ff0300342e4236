#include "common/probes/vt_probe.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

const std::u16string kProductKey = u"SOFTWARE\\Corvane\\Nuvarel";

std::optional<int64_t> StoredVtState() {
  if (!base::RegHasQword(kProductKey, u"VtState")) return std::nullopt;
  return static_cast<int64_t>(base::RegReadQword(HKEY_LOCAL_MACHINE, kProductKey, u"VtState", 0));
}

TEST(VtProbe, AnswerFromUnprivilegedFacts) {
  struct {
    const char* name;
    bool kvm_device;          // /dev/kvm as a character device (a link to /dev/null)
    const char* kvm_file;     // /dev/kvm as a plain file instead
    const char* cpuinfo;      // nullptr: no /proc/cpuinfo
    int32_t want;
    std::optional<int64_t> stored;
  } cases[] = {
      {"kvm device", true, nullptr, nullptr, kVtEnabled, 1},
      {"processor flag vmx", false, nullptr, "flags\t\t: fpu vme vmx sse\n", kVtEnabled, 1},
      {"processor flag svm", false, nullptr, "flags\t\t: fpu svm\n", kVtEnabled, 1},
      {"no flag: switched off in the firmware", false, nullptr, "flags\t\t: fpu vme sse\n", kVtDisabled, 0},
      {"a plain file named kvm is no device", false, "x", "flags\t\t: fpu\n", kVtDisabled, 0},
      {"nothing to tell: no answer, nothing stored", false, nullptr, nullptr, kVtUnknown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScopedRoot root;
    testing_support::HostTree tree(root);
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\Program Files\\x.exe");
    if (c.kvm_device) tree.Link("/dev/kvm", "/dev/null");
    if (c.kvm_file) tree.Write("/dev/kvm", c.kvm_file);
    if (c.cpuinfo) tree.Write("/proc/cpuinfo", c.cpuinfo);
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
  VtDriverProbe probe;
  int32_t states[4] = {};
  {
    std::vector<std::thread> threads;
    for (int32_t& s : states) threads.emplace_back([&probe, &s] { s = QueryVtStateByDriver(probe); });
    for (auto& t : threads) t.join();
  }
  for (int32_t s : states) EXPECT_EQ(s, kVtEnabled);
  // Facts change, the stored value is changed by someone else: the probe
  // answers from its state and stores nothing.
  tree.Write("/proc/cpuinfo", "flags\t\t: fpu\n");
  base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"VtState", 7);
  EXPECT_EQ(QueryVtStateByDriver(probe), kVtEnabled);
  EXPECT_EQ(StoredVtState(), 7);
}

}  // namespace
