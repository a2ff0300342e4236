// Archives whose MD5 this process has checked, remembered with the file's
// identity (device, inode, size, modification and change times), so that
// the install stage of the same run can tell that an archive the download
// stage verified cannot have changed since and need not be hashed again.
//
// Any write, truncation, rename over it or change of its times moves the
// change time (which no program can set back), so an unchanged identity
// means unchanged bytes. A file whose change time is not yet in the past
// when it is remembered (a write could follow within the same clock tick
// and keep every time the same) is remembered only once the clock has
// moved past it. Process-wide; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace verified_archive {

// The archive open at fd, whose bytes were just found to match md5, is the
// one at path (Windows form) to remember. Its identity is the descriptor's
// (fstat), never what the path names by now: what is remembered is the
// file that was hashed. Waits at most a few milliseconds for the clock to
// pass the file's change time.
void Remember(std::u16string_view path, std::string_view md5, int fd);
// True when path was remembered with this md5 (compared without case) and
// the file open at fd (the caller's own open of path) has the identity
// remembered: the answer is about the descriptor the caller goes on to
// read, not about what the path names by the time it is read.
bool UnchangedSince(std::u16string_view path, std::string_view md5, int fd);
// Forgets everything (tests).
void ForgetAll();
// Tests only: runs `hook` with the path at the start of every Remember,
// after the caller hashed the archive and before its identity is taken;
// an empty hook ends that. Set while no Remember runs.
void SetBeforeRememberForTesting(std::function<void(std::u16string_view path)> hook);

}  // namespace verified_archive
