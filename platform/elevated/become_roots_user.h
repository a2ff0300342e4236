// Whose run an elevated run is: the root belongs to the user who may change
// it, also when that user runs a program of ours through sudo or pkexec, and
// that user may plant links anywhere in it and name programs for the run to
// start (in its registry, in machine.json, in the environment). An elevated
// process (euid 0) whose root another user may change becomes that user
// wholly at start, before any thread exists and before anything in the root
// is read: from then on it is the run that user would have made, and
// nothing it opens, starts or loads does anything as root.
#pragma once

#include <string>

#include "platform/elevated/whose_root.h"

namespace platform::become_roots_user {

// For an elevated process whose root another user may change: becomes that
// user wholly (the user's supplementary groups, then gid and uid, real,
// effective and saved), with no capability left and no way back, and checks
// it; closes every descriptor from 3 up, makes itself undumpable whatever
// the kernel's settings left, and works in a folder the user reaches by
// their own rights (the same one when the user may enter it, else the
// root, else /). Then its environment is rebuilt for the user
// (elevated_env::UserEnvironment), with NUVAREL_ROOT pinned to the root it
// judged, and its streams, root's, are kept from every program started by
// exec (close-on-exec) and root's terminal is no longer its controlling one. Must run before the
// process makes a thread and before it reads the root. Empty when done or
// when there is nothing to do (not elevated, or a root only root may
// change: then only NUVAREL_ROOT is pinned, to the folder judged);
// otherwise one line saying why the run cannot go on.
std::string BecomeRootsUser();

// Whether this process was elevated and has become its root's user: it
// still holds what root gave it (its streams: its terminal, a file or pipe
// of root's), which no program it starts may be given.
bool BecameRootsUser();

// In a process that has become its root's user: whether `fd` is root's, a
// terminal or a file that was one of its streams when it became the user,
// or cannot be looked at. False in any other process.
bool FromRoot(int fd);

}  // namespace platform::become_roots_user
