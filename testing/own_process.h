// Tests of code that keeps process-wide state read once (the deployment
// settings, the log) need a process of their own: ctest gives every case one,
// a run of the test program with several cases does not.
#pragma once

namespace testing_support {

// True when the current test may run its body here: this process runs no
// other test. Otherwise the test is run again, alone, in a fresh process of
// this program (its output goes where ours does; its failure fails the test
// here), and the answer is false: the caller returns.
bool AloneInItsProcess();

// The threads of this process now (-1 when /proc cannot tell).
int ThreadCount();

}  // namespace testing_support
