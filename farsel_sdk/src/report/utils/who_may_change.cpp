#include "farsel_sdk/src/report/utils/who_may_change.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace utils {
namespace {

bool HasAcl(int fd, const char* name) {
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::getxattr(self, name, nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;  // one that cannot be read counts
}

ChangeFault JudgeEntry(int fd, const struct stat& st, uid_t user, EntryKind kind, bool last) {
  const bool folder = S_ISDIR(st.st_mode);
  const bool wanted_kind = !last || kind == EntryKind::kFolder ? folder : S_ISREG(st.st_mode);
  if (st.st_uid != 0 && st.st_uid != user) return ChangeFault::kOwner;
  if (S_ISLNK(st.st_mode)) return ChangeFault::kLink;
  if (!wanted_kind) return ChangeFault::kWrongKind;
  if (HasAcl(fd, "system.posix_acl_access")) return ChangeFault::kAccessList;
  if (folder && HasAcl(fd, "system.posix_acl_default")) return ChangeFault::kAccessList;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
    return (st.st_mode & S_IWOTH) != 0 ? ChangeFault::kOthersWrite : ChangeFault::kGroupWrites;
  }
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
