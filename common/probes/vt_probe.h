// Whether the processor's hardware virtualization is switched on, asked once
// per probe record and then kept. The answer is found without any privileged
// step (no driver, no service, no debug privilege): an Intel or AMD processor
// whose CPUID lacks the feature is off; /dev/kvm exists only when the kernel
// could switch virtualization on; failing that, the kernel lists "vmx" or
// "svm" among the processor flags only when the firmware left it on.
// The state found (0, 1, or -1 when nothing tells) is stored as the
// REG_QWORD "VtState" under the HKEY_LOCAL_MACHINE product key.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

// States: -2 not yet probed, -1 no answer, 0 disabled, 1 enabled.
inline constexpr int32_t kVtNotProbed = -2;
inline constexpr int32_t kVtUnknown = -1;
inline constexpr int32_t kVtDisabled = 0;
inline constexpr int32_t kVtEnabled = 1;

struct VtDriverProbe {
  std::mutex mutex;
  int32_t state = kVtNotProbed;
};

// The probe's state; the first call probes (under the probe's mutex, so a
// second caller waits for it and gets the same answer) and stores the state.
int32_t QueryVtStateByDriver(VtDriverProbe& probe);

// Stores the state as "VtState".
bool SaveVtState(int32_t state);

// The same question answered from the processor and the machine's files,
// uncached: true on, false off, nullopt when nothing tells.
std::optional<bool> ProbeVirtualizationEnabled();
