// Who may change the root, for an elevated run that must know whose run it
// is before it reads anything there. Judged on the folder the kernel reaches
// by the root's name (every link followed, `..` taken from where a link
// led), by every writer the kernel lets in (owner, mode bits, ACLs), for the
// folders on the way and for the root's own entries that decide what the
// run starts and where it writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::whose_root {

// Who may change the root: root only, one other user, or more than one.
struct RootChanger {
  // The one other user, when there is one.
  std::optional<uid_t> user;
  // When several users, a group they share, or everyone may change it: one
  // line naming the entry (or why the root cannot be judged). Empty
  // otherwise.
  std::string refused;
  // The folder that was judged: the root's name resolved as the kernel
  // resolves it, without a link or `..` left (while the root does not
  // exist, the nearest folder that does, resolved, with the names still to
  // be made below it). The run works there and nowhere else. Empty when
  // refused or when the name is relative.
  std::filesystem::path resolved;
};

// Judges the root and every entry on the way to it, up to /; while the root
// does not exist, from the nearest folder above it that does; at each link
// on the way, the link and the folders of what it leads to. Then, the same
// way, the root's own entries the run reads to decide what to start and
// where to write: registry/ and its hive files with their journals,
// machine.json, drive_c/ down to Program Files, Program Files (x86) and
// ProgramData, and drive_c/Users/<the login user's name> (absent ones are
// fine); then, while only root may change all of those, every folder below
// Program Files, Program Files (x86), ProgramData and that profile, where
// the run writes, each by
// itself, and every link there with the way to where it leads (more than
// 65536 folders and links there refuse the root). The folders of named objects (kernel/, ipc/) are not
// judged: a run as root keeps them as its own. An entry is root's
// when root owns it and nobody else may change it: no ACL entry lets a user
// or group other than root write it, and it is not group- or
// other-writable, unless it is sticky and something below it on the way
// exists (then only the owner of that entry may rename or remove it, and it
// is judged itself). The owner of an entry, a user an ACL lets write it,
// and the only member of a group that may write it (a user's private
// group) is a user who may change it; a group with several members, or
// everyone, refuses the root, and so does an ACL that cannot be read.
RootChanger WhoMayChangeRoot();

}  // namespace platform::whose_root
