// Archives whose MD5 this process has checked, remembered with the file's
// identity (device, inode, size, modification and change times), so that
// the install stage of the same run can tell that an archive the download
// stage verified cannot have changed since and need not be hashed again.
//
// Any write, truncation, rename over it or change of its times moves the
// change time (which no program can set back), so an unchanged identity
// means unchanged bytes. The identity is taken before the archive is hashed
// (once the clock has passed its change time, so that a write in the same
// clock tick cannot keep every time the same) and again after: an archive
// written to while it was hashed is not remembered, and the install stage
// hashes it itself. Process-wide; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace verified_archive {

// The identity of a regular file as fstat shows it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open at fd, to be taken just before it is hashed.
// Waits at most a few milliseconds for the clock to pass the file's change
// time, so that any write from then on shows in the identity. None when fd
// is no regular file or the clock did not move past it.
std::optional<FileIdentity> IdentityBeforeHash(int fd);
// The archive open at fd, whose bytes were just found to match md5, is the
// one at path (Windows form) to remember, when the identity of the
// descriptor (fstat), taken now, is still `before_hash`: what is remembered
// is the file that was hashed, and as it was hashed. Otherwise (or without
// `before_hash`) nothing is remembered.
void Remember(std::u16string_view path, std::string_view md5, int fd, const std::optional<FileIdentity>& before_hash);
// True when path was remembered with this md5 (compared without case) and
// the file open at fd (the caller's own open of path) has the identity
// remembered: the answer is about the descriptor the caller goes on to
// read, not about what the path names by the time it is read.
bool UnchangedSince(std::u16string_view path, std::string_view md5, int fd);
// Whether no user but `user` (the one this process runs as) may have written
// into the file open at fd, the archive at path (Windows form), while it was
// written: the file is a regular file of `user`'s that neither its group nor
// others may write (an access list that lets someone write shows in the group
// bits), in a folder only `user` may change. For root that is a folder of
// root's alone, and the way to it (platform::access::JudgePath); for
// another user, a folder of the user's own that neither its group nor others
// may write (whoever may change the folders above it may put another file at
// the path, but not change this one). Writes of `user`'s own are not guarded:
// they are the user's.
bool OnlyTheUserMayChange(std::u16string_view path, int fd, uid_t user);
// Forgets everything (tests).
void ForgetAll();
// Tests only: runs `hook` with the path at the start of every Remember,
// after the caller hashed the archive and before its identity is taken again;
// an empty hook ends that. Set while no Remember runs.
void SetBeforeRememberForTesting(std::function<void(std::u16string_view path)> hook);

}  // namespace verified_archive
