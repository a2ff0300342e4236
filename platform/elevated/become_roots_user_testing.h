// What tests ask of the elevated run's start beyond platform/elevated/become_roots_user.h.
#pragma once

namespace platform::become_roots_user_testing {

// Runs `hook` in BecomeRootsUser right after the process has become its
// root's user (ids changed, root's descriptors closed), before the run
// settles the rest; nullptr for none. A test stands in there for what the
// kernel's settings may leave (a dumpable process under fs.suid_dumpable).
void AfterTheChangeOfIds(void (*hook)());

}  // namespace platform::become_roots_user_testing
