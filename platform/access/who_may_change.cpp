#include "platform/access/who_may_change.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::access {
namespace {

using Fault = Answer::Fault;

// Closes a descriptor of the walk when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The size of the extended attribute `name` of the entry open as `fd`; an
// O_PATH descriptor is read through its /proc/self/fd name (which leads to
// the entry itself, never through a link). -1 with errno set.
ssize_t AttributeSize(int fd, const char* name) {
  const ssize_t got = ::fgetxattr(fd, name, nullptr, 0);
  if (got >= 0 || errno != EBADF) return got;
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::getxattr(self, name, nullptr, 0);
}

// Whether the entry open as `fd` has the ACL `name`; one that cannot be
// read counts as one (error set).
bool HasAcl(int fd, const char* name, int* error) {
  if (AttributeSize(fd, name) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  *error = errno;
  return true;
}

// The judgement of one entry open as `fd` (fstat gave `st`): `last` when it
// is the entry named, else a folder on the way.
bool JudgeEntry(int fd, const struct stat& st, uid_t user, Kind kind, bool last, Answer* answer) {
  answer->last = last;
  answer->type = st.st_mode & S_IFMT;
  answer->owner = st.st_uid;
  answer->names = st.st_nlink;
  answer->group = st.st_gid;
  const bool folder = S_ISDIR(st.st_mode);
  answer->user = user;
  const bool wanted_kind = !last || kind == Kind::kFolder ? folder
                           : kind == Kind::kSocket        ? S_ISSOCK(st.st_mode)
                                                          : S_ISREG(st.st_mode);
  // Whoever owns an entry may change it, a link included.
  if (st.st_uid != 0 && st.st_uid != user) {
    answer->fault = Fault::kOwner;
  } else if (S_ISLNK(st.st_mode)) {
    answer->fault = Fault::kLink;
  } else if (!wanted_kind) {
    answer->fault = Fault::kWrongKind;
  } else if (HasAcl(fd, kAccessAcl, &answer->error)) {
    // With an access ACL the mode's group bits are its mask: whom it lets
    // write is the ACL's.
    answer->fault = Fault::kAccessList;
  } else if (folder && HasAcl(fd, kDefaultAcl, &answer->error)) {
    // What is made in the folder gets its default ACL.
    answer->fault = Fault::kAccessList;
    answer->default_acl = true;
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
    answer->fault = (st.st_mode & S_IWOTH) != 0 ? Fault::kOthersWrite : Fault::kGroupWrites;
  } else if (last && (kind == Kind::kSoleFile || kind == Kind::kLockFile) && st.st_nlink != 1) {
    answer->fault = Fault::kManyNames;
  } else if (last && kind == Kind::kLockFile && (st.st_mode & 077) != 0) {
    answer->fault = Fault::kOthersOpen;
  }
  return answer->fault == Fault::kNone;
}

Answer JudgeFd(int fd, uid_t user, Kind kind) {
  Answer answer;
  answer.user = user;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    answer.error = errno;
    answer.fault = Fault::kCannotLookAt;
    return answer;
  }
  const bool way = kind == Kind::kWayFolder;
  JudgeEntry(fd, st, user, way ? Kind::kFolder : kind, !way, &answer);
  answer.last = true;  // the entry judged is the one named, also on its way
  return answer;
}

int OpenToLookAt(int dir_fd, const char* name) { return ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

Answer JudgeOpen(int fd, uid_t user, Kind kind) { return JudgeFd(fd, user, kind); }

Answer JudgeAt(int dir_fd, const char* name, uid_t user, Kind kind) {
  const Fd fd(OpenToLookAt(dir_fd, name));
  if (fd.get() < 0) {
    Answer answer;
    answer.user = user;
    answer.error = errno;
    answer.fault = Fault::kCannotLookAt;
    return answer;
  }
  return JudgeFd(fd.get(), user, kind);
}

Answer JudgePath(const char* path, uid_t user, Kind kind) {
  Answer answer;
  answer.user = user;
  if (path == nullptr || path[0] != '/') {
    answer.fault = Fault::kNotAbsolute;
    return answer;
  }
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) {
    answer.fault = Fault::kTooLong;
    return answer;
  }
  const auto past_slashes = [&](size_t at) {
    while (at < length && path[at] == '/') ++at;
    return at;
  };
  const auto component_end = [&](size_t at) {
    while (at < length && path[at] != '/') ++at;
    return at;
  };
  // The name as a whole first: what `..` leads to would be judged by
  // another name.
  for (size_t at = past_slashes(1), end = 0; at < length; at = past_slashes(end)) {
    end = component_end(at);
    const std::string_view component(path + at, end - at);
    if (component == "." || component == "..") {
      answer.fault = Fault::kDotName;
      return answer;
    }
  }
  // Each entry opened relative to its folder, never through a link; the
  // entry named by the first `upto` bytes, `last` when it is the one named.
  Fd folder(-1);
  char name[PATH_MAX];
  const auto judge = [&](size_t from, size_t upto, bool last) {
    answer.upto = upto;
    answer.last = last;
    int fd = -1;
    if (from == 0) {
      fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
      std::memcpy(name, path + from, upto - from);
      name[upto - from] = '\0';
      fd = OpenToLookAt(folder.get(), name);
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      answer.error = errno;
      answer.fault = Fault::kCannotLookAt;
      if (fd >= 0) ::close(fd);
      return false;
    }
    folder.Reset(fd);
    return JudgeEntry(fd, st, user, kind, last, &answer);
  };
  size_t at = past_slashes(1);
  if (!judge(0, 1, at >= length)) return answer;
  while (at < length) {
    const size_t end = component_end(at);
    const size_t next = past_slashes(end);
    if (!judge(at, end, next >= length)) return answer;
    at = next;
  }
  // The entry named is `user`'s alone: the answer says whose it is.
  answer.upto = static_cast<size_t>(-1);
  return answer;
}

std::string WhyNot(const Answer& answer, std::string_view shown, Kind kind) {
  const std::string entry(shown.substr(0, std::min(answer.upto, shown.size())));
  const std::string what = (answer.type == S_IFLNK   ? "the link "
                            : answer.type == S_IFDIR ? "the folder "
                            : answer.type == S_IFREG ? "the file "
                                                     : "the entry ") +
                           entry;
  switch (answer.fault) {
    case Fault::kNone:
      return {};
    case Fault::kNotAbsolute:
      return "its name is not an absolute path";
    case Fault::kDotName:
      return "its name holds `.` or `..`";
    case Fault::kTooLong:
      return "its name is too long";
    case Fault::kCannotLookAt:
      return std::string("cannot open it: ") + std::strerror(answer.error) + (answer.last ? "" : " (" + entry + ")");
    case Fault::kWrongKind:
      if (!answer.last) return "the way to it holds " + what + ", which is not a folder";
      return kind == Kind::kFolder   ? "it is not a folder"
             : kind == Kind::kSocket ? "it is not a socket"
                                     : "it is not a regular file";
    case Fault::kLink:
      return "its name leads through " + what + ", and a run" + (answer.user == 0 ? " as root" : "") +
             " takes only a name without links";
    case Fault::kOwner: {
      std::vector<char> buf(16384);
      passwd pw{};
      passwd* found = nullptr;
      const bool named = ::getpwuid_r(answer.owner, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name;
      return "user " + (named ? std::string(pw.pw_name) + " " : std::string()) + "(" + std::to_string(answer.owner) +
             ") may change it: " + what + " is theirs";
    }
    case Fault::kGroupWrites: {
      std::vector<char> buf(65536);
      group gr{};
      group* found = nullptr;
      const bool named = ::getgrgid_r(answer.group, &gr, buf.data(), buf.size(), &found) == 0 && found && gr.gr_name;
      return "the group " + (named ? std::string(gr.gr_name) + " " : std::string()) + "(" +
             std::to_string(answer.group) + ") may change it: it may write " + what;
    }
    case Fault::kOthersWrite:
      return "everyone may change it: everyone may write " + what;
    case Fault::kAccessList:
      if (answer.error != 0) {
        return "the users and groups an access list (ACL) may name may change it: the ACL of " + what +
               " cannot be read (" + std::strerror(answer.error) + ")";
      }
      if (answer.default_acl) {
        return "the users and groups an access list (ACL) names may change what is made in it: " + what +
               " has a default one";
      }
      return "the users and groups an access list (ACL) names may change it: " + what + " has one";
    case Fault::kManyNames:
      return "it has another name, which may stand in a folder of someone else's: " + what;
    case Fault::kOthersOpen:
      return "others may open it and so hold its lock: " + what + " is not its owner's alone";
  }
  return {};
}

bool ReadAcl(const char* path, const char* name, std::vector<AclEntry>* acl, std::string* why) {
  acl->clear();
  // Its size first: most entries have none. An attribute holds at most
  // XATTR_SIZE_MAX bytes, and one that grows between the two reads is not
  // read short but refused (ERANGE).
  ssize_t got = ::lgetxattr(path, name, nullptr, 0);
  std::vector<unsigned char> buf;
  if (got >= 0) {
    buf.resize(std::min<size_t>(static_cast<size_t>(got), XATTR_SIZE_MAX));
    got = ::lgetxattr(path, name, buf.data(), buf.size());
  }
  if (got < 0) {
    // No list; or the entry went since it was looked at (a database's
    // write-ahead log that its last connection removed): what is not there
    // is neither used nor changed through it.
    if (errno == ENODATA || errno == ENOTSUP || errno == ENOENT) return true;
    *why = std::string("its ACL cannot be read (") + std::strerror(errno) + ")";
    return false;
  }
  const auto bad = [&] {
    *why = "its ACL (" + std::string(name) + ") is not one the kernel stores";
    return false;
  };
  constexpr uint32_t kAclVersion = 2;
  const size_t size = static_cast<size_t>(got);
  if (size < sizeof(uint32_t) || (size - sizeof(uint32_t)) % 8 != 0) return bad();
  uint32_t version = 0;
  std::memcpy(&version, buf.data(), sizeof version);
  if (le32toh(version) != kAclVersion) return bad();
  uint16_t once = 0;  // the tags of the entries there may be one of
  bool named = false;
  for (size_t at = sizeof(uint32_t); at < size; at += 8) {
    uint16_t tag = 0, perm = 0;
    uint32_t id = 0;
    std::memcpy(&tag, buf.data() + at, 2);
    std::memcpy(&perm, buf.data() + at + 2, 2);
    std::memcpy(&id, buf.data() + at + 4, 4);
    const AclEntry e{le16toh(tag), le16toh(perm), le32toh(id)};
    if (e.perm & ~0x7u) return bad();
    if (e.tag == kAclUser || e.tag == kAclGroup) {
      named = true;
    } else if (e.tag == kAclUserObj || e.tag == kAclGroupObj || e.tag == kAclMask || e.tag == kAclOther) {
      if (once & e.tag) return bad();
      once = static_cast<uint16_t>(once | e.tag);
    } else {
      return bad();
    }
    acl->push_back(e);
  }
  constexpr uint16_t kNeeded = kAclUserObj | kAclGroupObj | kAclOther;
  if ((once & kNeeded) != kNeeded || (named && !(once & kAclMask))) return bad();
  return true;
}

uint16_t OnlyEntry(const std::vector<AclEntry>& acl, uint16_t tag) {
  for (const AclEntry& e : acl) {
    if (e.tag == tag) return e.perm;
  }
  return 0x7;
}

bool RemoveAcls(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  for (const char* name : {kAccessAcl, kDefaultAcl}) {
    if (name == kDefaultAcl && !S_ISDIR(st.st_mode)) continue;
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) return false;
  }
  return true;
}

}  // namespace platform::access
