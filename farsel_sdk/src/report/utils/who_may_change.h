// Whether anyone besides root and a given user may change an entry and the
// way to it: the SDK's own copy of the installer's one judgement
// (platform/access/who_may_change.h), as the SDK depends on nothing of the
// installer's. Same answers, tested against the same table of cases
// (testing/who_may_change_cases.h).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace utils {

enum class EntryKind { kFolder, kFile, kSoleFile, kLockFile };

enum class ChangeFault {
  kNone,
  kNotAbsolute,
  kDotName,
  kTooLong,
  kCannotLookAt,
  kWrongKind,
  kLink,
  kOwner,
  kGroupWrites,
  kOthersWrite,
  kAccessList,  // an ACL that lets another user or group write (a folder's default one
                // too), or one that cannot be read (a file system that keeps none)
  kManyNames,
  kOthersOpen,
};

// The entry at the absolute `path` and every folder on the way, each opened
// relative to the one before it and never through a link: each is root's
// or `user`'s, written by neither its group nor others (a sticky folder
// counts on the way, not as the entry named), has no ACL that lets anyone
// else write (and none that cannot be read) and is no link;
// the way holds folders, the entry named is of `kind` (a sole or lock file
// has one name; a lock file nobody else may open). `upto`, when given, gets
// the length of the name of the entry at fault. No allocation.
ChangeFault WhoElseMayChange(const char* path, uid_t user, EntryKind kind, size_t* upto = nullptr);

}  // namespace utils
