// What tests ask of the elevated run's start beyond platform/elevated/root_owner.h.
#pragma once

namespace platform::root::root_owner_testing {

// Runs `hook` in BecomeRootsUser right after the process has become its
// root's user (ids changed, root's descriptors closed), before the run
// settles the rest; nullptr for none. A test stands in there for what the
// kernel's settings may leave (a dumpable process under fs.suid_dumpable).
void AfterTheChangeOfIds(void (*hook)());

}  // namespace platform::root::root_owner_testing
