// Whose run an elevated run is: the root belongs to the user who may change
// it, also when that user runs a program of ours through sudo or pkexec, and
// that user may plant links anywhere in it and name programs for the run to
// start (in its registry, in machine.json, in the environment). An elevated
// process (euid 0) whose root another user may change becomes that user
// wholly at start, before any thread exists and before anything in the root
// is read: from then on it is the run that user would have made, and
// nothing it opens, starts or loads does anything as root.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::root {

// Who may change the root: root only, one other user, or more than one.
struct RootChanger {
  // The one other user, when there is one.
  std::optional<uid_t> user;
  // When several users, a group they share, or everyone may change it: one
  // line naming the folder (or why the folders cannot be judged). Empty
  // otherwise.
  std::string refused;
};

// Judges the root and every folder on the way to it, up to /; while the root
// does not exist, from the nearest folder above it that does; at each link
// on the way, also the folders of what it leads to. A folder is root's when
// root owns it and nobody else may change it: it is not group- or
// other-writable, unless it is sticky and something below it on the way
// exists (then only the owner of that entry may rename or remove it, and it
// is judged itself). The owner of a folder, and the only member of a group
// that may write it (a user's private group), is a user who may change it;
// a group with several members, or everyone, refuses the root.
RootChanger WhoMayChangeRoot();

// For an elevated process whose root another user may change: becomes that
// user wholly (the user's supplementary groups, then gid and uid, real,
// effective and saved), with no capability left and no way back, and checks
// it; the process stays undumpable, as the change of ids left it. Then its
// environment is rebuilt for the user (elevated_env::UserEnvironment),
// with NUVAREL_ROOT pinned to the root it judged. Must run before the
// process makes a thread and before it reads the root. Empty when done or
// when there is nothing to do (not elevated, or a root only root may
// change); otherwise one line saying why the run cannot go on.
std::string BecomeRootsUser();

// Whether this process was elevated and has become its root's user: it
// still holds what root gave it (its terminal, the descriptors it was
// started with), which no program it starts may be given.
bool BecameRootsUser();

// In a process that has become its root's user: whether `fd` is root's, a
// terminal or a file the process held when it became the user (what it
// was started with: its streams, whatever else root left open), or cannot
// be looked at. False in any other process.
bool FromRoot(int fd);

}  // namespace platform::root
