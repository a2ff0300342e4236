// The raw calls of the safety rules, refused by the compiler outside the
// files of each rule's one mechanism, as git's banned.h refuses its calls.
// The build puts this header before every source of the programs and their
// libraries (-include, cmake/one_mechanism.cmake), so a copy of a rule does
// not build whatever its spelling: a space before the parenthesis, a
// qualified or aliased name, a macro that pastes the name together, a
// `.hpp` or a file already allowed for another rule.
//
//   locks    flock (the call and its record), lockf, F_SETLKW, F_OFD_SETLKW,
//            the flock system call: OpenRootsLockFile and TryFileLock
//            (platform/files/lock_file.h), WaitForFileLock
//            (platform/process/lock_wait.h)
//   folders  mkdir, mkdirat, std::filesystem's create_directory and
//            create_directories, their system calls: MakeFolders
//            (platform/files/folder_maker.h)
//   judgement  getxattr, lgetxattr, fgetxattr (an ACL read by hand), statx's
//            stx_uid (an owner judged by hand), their system calls: the one
//            judgement (platform/access/who_may_change.h)
//
// The files of a mechanism name it with a define that the build gives them
// alone (NUVAREL_LOCK_MECHANISM, NUVAREL_FOLDER_MECHANISM,
// NUVAREL_JUDGEMENT_MECHANISM), listed with their reasons in
// cmake/one_mechanism.cmake; platform/one_mechanism_test.cpp holds that
// list to files that still use what they are let use.
//
// The system headers that declare these names are included first, so that
// their own declarations compile; what they declare is refused from here on.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#ifndef NUVAREL_LOCK_MECHANISM
#undef F_SETLKW
#undef F_OFD_SETLKW
#undef SYS_flock
#pragma GCC poison flock lockf F_SETLKW F_OFD_SETLKW SYS_flock
#endif

#ifndef NUVAREL_FOLDER_MECHANISM
#undef SYS_mkdir
#undef SYS_mkdirat
#pragma GCC poison mkdir mkdirat create_directory create_directories SYS_mkdir SYS_mkdirat
#endif

#ifndef NUVAREL_JUDGEMENT_MECHANISM
#undef SYS_getxattr
#undef SYS_lgetxattr
#undef SYS_fgetxattr
#pragma GCC poison getxattr lgetxattr fgetxattr stx_uid SYS_getxattr SYS_lgetxattr SYS_fgetxattr
#endif
