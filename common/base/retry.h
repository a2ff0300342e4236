// A bounded retry of an operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace base {

// Waits for the given time on the calling thread.
using RetrySleeper = std::function<void(std::chrono::milliseconds)>;

// Sleeps until the steady clock has advanced by the given time.
void SleepSteady(std::chrono::milliseconds duration);

// Calls `fn` up to `count` times until it answers true; after each failed call
// (the last one too) waits `interval_ms` when that is above 0. False after
// `count` failures, for a count of 0 or less (without a call) and for an
// empty callable. Tests pass their own sleeper.
bool Retry(std::function<bool()> fn, int32_t count, int32_t interval_ms, const RetrySleeper& sleeper = SleepSteady);

}  // namespace base
