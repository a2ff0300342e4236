#include "farsel_sdk/src/report/utils/who_may_change.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace utils {
namespace {

// Who besides root and the user an entry's ACLs let write.
struct AclWriters {
  bool unreadable = false;  // an ACL that cannot be read, or a file system that keeps none
  bool access = false;      // an access ACL: the mode's group bits are its mask
  bool named = false;       // another user or a group its access ACL names
  bool group = false;       // the owning group, by its access ACL
  bool inherited = false;   // anyone besides root and the user, by a folder's default ACL
};

// Reads the ACL `name` (kernel format: a version, then 8-byte entries of
// tag, permissions, id) of the entry open as `fd` into *writers.
void ReadWriters(int fd, const char* name, uid_t user, bool inherited, AclWriters* writers) {
  constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  unsigned char buf[4 + 64 * 8];
  const ssize_t got = ::getxattr(self, name, buf, sizeof buf);
  if (got < 0) {
    writers->unreadable = writers->unreadable || errno != ENODATA;
    return;
  }
  const size_t size = static_cast<size_t>(got);
  if (size < 4 || (size - 4) % 8 != 0 || buf[0] != 2 || buf[1] != 0 || buf[2] != 0 || buf[3] != 0) {
    writers->unreadable = true;
    return;
  }
  if (!inherited) writers->access = true;
  uint16_t mask = 0x7;
  for (size_t at = 4; at < size; at += 8) {
    if ((buf[at] | buf[at + 1] << 8) == kMask) mask = static_cast<uint16_t>(buf[at + 2] | buf[at + 3] << 8);
  }
  for (size_t at = 4; at < size; at += 8) {
    const uint16_t tag = static_cast<uint16_t>(buf[at] | buf[at + 1] << 8);
    const uint16_t perm = static_cast<uint16_t>(buf[at + 2] | buf[at + 3] << 8);
    const uint32_t id = static_cast<uint32_t>(buf[at + 4] | buf[at + 5] << 8 | buf[at + 6] << 16) |
                        static_cast<uint32_t>(buf[at + 7]) << 24;
    if (tag != kUserObj && tag != kUser && tag != kGroupObj && tag != kGroup && tag != kMask && tag != kOther) {
      writers->unreadable = true;
      return;
    }
    const bool writes = (perm & 0x2) != 0 && (tag == kOther || (mask & 0x2) != 0);
    if (!writes) continue;
    const bool named = tag == kGroup || (tag == kUser && id != 0 && id != user);
    if (inherited) {
      writers->inherited = writers->inherited || named || tag == kGroupObj || tag == kOther;
    } else {
      writers->named = writers->named || named;
      writers->group = writers->group || tag == kGroupObj;
    }
  }
}

ChangeFault JudgeEntry(int fd, const struct stat& st, uid_t user, EntryKind kind, bool last) {
  const bool folder = S_ISDIR(st.st_mode);
  const bool wanted_kind = !last || kind == EntryKind::kFolder ? folder : S_ISREG(st.st_mode);
  if (st.st_uid != 0 && st.st_uid != user) return ChangeFault::kOwner;
  if (S_ISLNK(st.st_mode)) return ChangeFault::kLink;
  if (!wanted_kind) return ChangeFault::kWrongKind;
  AclWriters writers;
  ReadWriters(fd, "system.posix_acl_access", user, false, &writers);
  if (folder) ReadWriters(fd, "system.posix_acl_default", user, true, &writers);
  if (writers.unreadable) return ChangeFault::kAccessList;
  // In a sticky folder on the way only the owner of an entry may rename or
  // remove it, whoever else may write the folder.
  const bool sticky_way = !last && (st.st_mode & S_ISVTX) != 0;
  const bool group_writes = writers.access ? writers.group : (st.st_mode & S_IWGRP) != 0;
  if (!sticky_way && writers.named) return ChangeFault::kAccessList;
  if (!sticky_way && (st.st_mode & S_IWOTH) != 0) return ChangeFault::kOthersWrite;
  if (!sticky_way && group_writes) return ChangeFault::kGroupWrites;
  if (writers.inherited) return ChangeFault::kAccessList;
  const bool one_name = kind == EntryKind::kSoleFile || kind == EntryKind::kLockFile;
  if (last && one_name && st.st_nlink != 1) return ChangeFault::kManyNames;
  if (last && kind == EntryKind::kLockFile && (st.st_mode & 077) != 0) return ChangeFault::kOthersOpen;
  return ChangeFault::kNone;
}

}  // namespace

ChangeFault WhoElseMayChange(const char* path, uid_t user, EntryKind kind, size_t* upto) {
  size_t ignored = 0;
  size_t& at_fault = upto != nullptr ? *upto : ignored;
  at_fault = 0;
  if (path == nullptr || path[0] != '/') return ChangeFault::kNotAbsolute;
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) return ChangeFault::kTooLong;
  const auto past_slashes = [&](size_t at) {
    while (at < length && path[at] == '/') ++at;
    return at;
  };
  const auto component_end = [&](size_t at) {
    while (at < length && path[at] != '/') ++at;
    return at;
  };
  for (size_t at = past_slashes(1), end = 0; at < length; at = past_slashes(end)) {
    end = component_end(at);
    const std::string_view component(path + at, end - at);
    if (component == "." || component == "..") return ChangeFault::kDotName;
  }
  int folder = -1;
  char name[PATH_MAX];
  const auto judge = [&](size_t from, size_t end, bool last) {
    at_fault = end;
    int fd = -1;
    if (from == 0) {
      fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
      std::memcpy(name, path + from, end - from);
      name[end - from] = '\0';
      fd = ::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return ChangeFault::kCannotLookAt;
    }
    if (folder >= 0) ::close(folder);
    folder = fd;
    return JudgeEntry(fd, st, user, kind, last);
  };
  size_t at = past_slashes(1);
  ChangeFault fault = judge(0, 1, at >= length);
  while (fault == ChangeFault::kNone && at < length) {
    const size_t end = component_end(at);
    const size_t next = past_slashes(end);
    fault = judge(at, end, next >= length);
    at = next;
  }
  if (folder >= 0) ::close(folder);
  if (fault == ChangeFault::kNone) at_fault = length;
  return fault;
}

}  // namespace utils
