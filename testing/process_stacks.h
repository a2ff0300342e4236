// What a live process is doing, for the message of a test that waited for it
// in vain: each thread's name and kernel wait channel, and, where gdb is
// installed, each thread's stack. A program that never got to the point the
// test waited for then says where it stands.
#pragma once

#include <string>

namespace testing_support {

// Empty when the process is gone. Takes a few seconds with gdb.
std::string ProcessStacks(int pid);

}  // namespace testing_support
