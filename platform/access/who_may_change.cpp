#include "platform/access/who_may_change.h"

#include <endian.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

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

// How the ACLs of an entry open as a descriptor are read: from the
// descriptor itself, or through its /proc/self/fd name (an O_PATH
// descriptor, whose own fgetxattr always fails with EBADF; the name leads to
// the entry itself, never through a link). kTryFd: not known yet.
enum class Reach { kTryFd, kFd, kProc };

ssize_t GetAttribute(int fd, Reach* reach, const char* name, void* buf, size_t size) {
  if (*reach != Reach::kProc) {
    const ssize_t got = ::fgetxattr(fd, name, buf, size);
    if (got >= 0 || errno != EBADF || *reach == Reach::kFd) return got;
    *reach = Reach::kProc;
  }
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  return ::getxattr(self, name, buf, size);
}

// The entry at byte `at` of an ACL as the kernel stores it (little-endian).
AclEntry EntryAt(const unsigned char* buf, size_t at) {
  uint16_t tag = 0, perm = 0;
  uint32_t id = 0;
  std::memcpy(&tag, buf + at, 2);
  std::memcpy(&perm, buf + at + 2, 2);
  std::memcpy(&id, buf + at + 4, 4);
  return AclEntry{le16toh(tag), le16toh(perm), le32toh(id)};
}

constexpr size_t kAclHeader = sizeof(uint32_t);
constexpr size_t kAclEntrySize = 8;

// Whether `size` bytes at `buf` are an ACL as the kernel stores one: its
// version, no unknown tag or bit, each entry that must be there once
// there once, a mask where users or groups are named. What cannot be
// understood is not trusted.
bool IsKernelAcl(const unsigned char* buf, size_t size) {
  constexpr uint32_t kAclVersion = 2;
  if (size < kAclHeader || (size - kAclHeader) % kAclEntrySize != 0) return false;
  uint32_t version = 0;
  std::memcpy(&version, buf, sizeof version);
  if (le32toh(version) != kAclVersion) return false;
  uint16_t once = 0;  // the tags of the entries there may be one of
  bool named = false;
  for (size_t at = kAclHeader; at < size; at += kAclEntrySize) {
    const AclEntry e = EntryAt(buf, at);
    if (e.perm & ~0x7u) return false;
    if (e.tag == kAclUser || e.tag == kAclGroup) {
      named = true;
    } else if (e.tag == kAclUserObj || e.tag == kAclGroupObj || e.tag == kAclMask || e.tag == kAclOther) {
      if (once & e.tag) return false;
      once = static_cast<uint16_t>(once | e.tag);
    } else {
      return false;
    }
  }
  constexpr uint16_t kNeeded = kAclUserObj | kAclGroupObj | kAclOther;
  return (once & kNeeded) == kNeeded && (!named || (once & kAclMask));
}

// Who besides root and the user an entry's ACLs let write.
struct AclWriters {
  int error = 0;             // an ACL could not be read (EINVAL: not one the kernel stores)
  bool access = false;       // it has an access ACL: the mode's group bits are its mask
  bool default_acl = false;  // the writer below is named by the folder's default ACL
  uint16_t tag = 0;          // the first writer besides root and the user: kAclUser, kAclGroup,
  uint32_t id = 0;           // kAclGroupObj (the owning group) or kAclOther (everyone); 0: none
  // Nobody besides root and the user may write through the ACLs.
  bool None() const { return error == 0 && tag == 0; }
};

// Reads the ACL `name` of the entry open as `fd` and adds its first writer
// besides root and `user` to *writers. With an access ACL the owning group
// and everyone write as its entries say (the mode's group bits are the
// mask); the user who owns the entry (root or `user`) writes anyway. A
// mask limits the named entries and the owning group.
void ReadWriters(int fd, Reach* reach, const char* name, uid_t user, AclWriters* writers) {
  // Most entries have none; an ACL of up to 64 entries is read in one call,
  // a longer one by its size.
  unsigned char small[kAclHeader + 64 * kAclEntrySize];
  std::vector<unsigned char> large;
  unsigned char* buf = small;
  ssize_t got = GetAttribute(fd, reach, name, small, sizeof small);
  if (got < 0 && errno == ERANGE) {
    got = GetAttribute(fd, reach, name, nullptr, 0);
    if (got >= 0) {
      large.resize(std::min<size_t>(static_cast<size_t>(got), XATTR_SIZE_MAX));
      buf = large.data();
      got = GetAttribute(fd, reach, name, buf, large.size());
    }
  }
  if (got < 0) {
    // A file system that keeps no ACLs (EOPNOTSUPP) may keep rights of its
    // own that cannot be read here: what cannot be read counts.
    if (errno != ENODATA) writers->error = errno;
    return;
  }
  const size_t size = static_cast<size_t>(got);
  if (!IsKernelAcl(buf, size)) {
    writers->error = EINVAL;
    return;
  }
  const bool inherited = name == kDefaultAcl;
  if (!inherited) writers->access = true;
  if (writers->tag != 0) return;
  uint16_t mask = 0x7;
  for (size_t at = kAclHeader; at < size; at += kAclEntrySize) {
    const AclEntry e = EntryAt(buf, at);
    if (e.tag == kAclMask) mask = e.perm;
  }
  // A user or group named first, then the owning group, then everyone.
  const auto rank = [](uint16_t tag) { return tag == kAclOther ? 3 : tag == kAclGroupObj ? 2 : 1; };
  for (size_t at = kAclHeader; at < size; at += kAclEntrySize) {
    const AclEntry e = EntryAt(buf, at);
    const bool writes = (e.perm & kAclWrite) != 0 && (e.tag == kAclOther || (mask & kAclWrite) != 0);
    const bool counts = e.tag == kAclGroup || e.tag == kAclGroupObj || e.tag == kAclOther ||
                        (e.tag == kAclUser && e.id != 0 && e.id != user);
    if (writes && counts && (writers->tag == 0 || rank(e.tag) < rank(writers->tag))) {
      writers->tag = e.tag;
      writers->id = e.id;
      writers->default_acl = inherited;
    }
  }
}

// The folders whose ACLs were read and let nobody besides root and a user
// write, each by what fstat shows of it (device, inode, change time, mode,
// owner, group): any change of an ACL, mode or owner moves the change time
// (kept only for a folder last changed more than a second before), and only
// the owner (root or that user) may make one. A run judges the
// same folders again and again (the root, drive_c, the way to them); their
// ACLs are read once for the life of the process. Only such verdicts are
// kept: an ACL that counts is read again, so a folder given back its mode
// or rid of its ACL passes at once. A fixed table, no allocation; a process
// that finds it in use (another thread, or a fork taken while it was) reads
// the ACLs itself.
struct SeenFolder {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec ctime {};
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  uid_t user = 0;
  bool access = false;
  bool used = false;

  bool Is(const struct stat& st, uid_t judged_for) const {
    return used && dev == st.st_dev && ino == st.st_ino && ctime.tv_sec == st.st_ctim.tv_sec &&
           ctime.tv_nsec == st.st_ctim.tv_nsec && mode == st.st_mode && owner == st.st_uid && group == st.st_gid &&
           user == judged_for;
  }
};
constexpr size_t kSeenFolders = 128;
SeenFolder g_seen[kSeenFolders];
size_t g_seen_next = 0;
std::mutex g_seen_mutex;

bool SeenBefore(const struct stat& st, uid_t user, AclWriters* writers) {
  std::unique_lock<std::mutex> lock(g_seen_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  for (const SeenFolder& seen : g_seen) {
    if (seen.Is(st, user)) {
      writers->access = seen.access;
      return true;
    }
  }
  return false;
}

void Remember(const struct stat& st, uid_t user, const AclWriters& writers) {
  // The kernel stamps a change with a coarse clock: a folder changed within
  // its last tick may change again under the same change time. Only a folder
  // whose last change is older than that is kept; every later change then
  // moves its change time.
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || st.st_ctim.tv_sec + 1 >= now.tv_sec) return;
  std::unique_lock<std::mutex> lock(g_seen_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  g_seen[g_seen_next] =
      SeenFolder{st.st_dev, st.st_ino, st.st_ctim, st.st_mode, st.st_uid, st.st_gid, user, writers.access, true};
  g_seen_next = (g_seen_next + 1) % kSeenFolders;
}

// The writers besides root and `user` of the ACLs of the entry open as `fd`
// (fstat gave `st`): its access ACL, and a folder's default ACL, which what
// is made in it gets.
AclWriters Writers(int fd, Reach reach, const struct stat& st, uid_t user) {
  AclWriters writers;
  const bool folder = S_ISDIR(st.st_mode);
  if (folder && SeenBefore(st, user, &writers)) return writers;
  ReadWriters(fd, &reach, kAccessAcl, user, &writers);
  if (folder && writers.error == 0) ReadWriters(fd, &reach, kDefaultAcl, user, &writers);
  if (folder && writers.None()) Remember(st, user, writers);
  return writers;
}

// The judgement of one entry open as `fd` (fstat gave `st`; its ACLs read
// as `reach` says): `last` when it is the entry named, else a folder on the
// way.
bool JudgeEntry(int fd, Reach reach, const struct stat& st, uid_t user, Kind kind, bool last, Answer* answer) {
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
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    answer->fault = Fault::kLink;
    return false;
  }
  if (!wanted_kind) {
    answer->fault = Fault::kWrongKind;
    return false;
  }
  const AclWriters writers = Writers(fd, reach, st, user);
  // In a sticky folder on the way nobody but the owner of an entry (and the
  // folder's) may rename or remove it, whoever else may write the folder;
  // what is made in it still gets its default ACL.
  const bool sticky_way = !last && (st.st_mode & S_ISVTX) != 0;
  const bool group_writes =
      writers.access ? writers.tag == kAclGroupObj && !writers.default_acl : (st.st_mode & S_IWGRP) != 0;
  const bool others_write = (st.st_mode & S_IWOTH) != 0;
  if (writers.error != 0) {
    answer->fault = Fault::kAccessList;
    answer->error = writers.error;
  } else if (!sticky_way && writers.tag != 0 && !writers.default_acl && writers.tag != kAclGroupObj &&
             writers.tag != kAclOther) {
    answer->fault = Fault::kAccessList;
  } else if (!sticky_way && (group_writes || others_write)) {
    answer->fault = others_write ? Fault::kOthersWrite : Fault::kGroupWrites;
  } else if (writers.default_acl) {
    answer->fault = Fault::kAccessList;
    answer->default_acl = true;
  } else if (last && (kind == Kind::kSoleFile || kind == Kind::kLockFile) && st.st_nlink != 1) {
    answer->fault = Fault::kManyNames;
  } else if (last && kind == Kind::kLockFile && (st.st_mode & 077) != 0) {
    answer->fault = Fault::kOthersOpen;
  }
  if (answer->fault == Fault::kAccessList) {
    answer->acl_tag = writers.tag;
    answer->acl_id = writers.tag == kAclGroupObj ? st.st_gid : writers.id;
  }
  return answer->fault == Fault::kNone;
}

Answer JudgeFd(int fd, Reach reach, uid_t user, Kind kind) {
  Answer answer;
  answer.user = user;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    answer.error = errno;
    answer.fault = Fault::kCannotLookAt;
    return answer;
  }
  const bool way = kind == Kind::kWayFolder;
  JudgeEntry(fd, reach, st, user, way ? Kind::kFolder : kind, !way, &answer);
  answer.last = true;  // the entry judged is the one named, also on its way
  return answer;
}

// Opens the entry `name` of the folder open as `dir_fd` to be judged, never
// through a link: where a folder is expected, for reading (its ACLs are then
// read from the descriptor); anything else, or a folder the process may not
// read, O_PATH, so that no FIFO blocks and no device acts. *reach says how
// its ACLs are read. -1 with errno set when nothing can be opened there.
int OpenToJudge(int dir_fd, const char* name, bool folder, Reach* reach) {
  if (folder) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    *reach = Reach::kFd;
    if (fd >= 0 || errno == ENOENT) return fd;
  }
  *reach = Reach::kProc;
  return ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

bool FolderExpected(Kind kind) { return kind == Kind::kFolder || kind == Kind::kWayFolder; }

}  // namespace

Answer JudgeOpen(int fd, uid_t user, Kind kind) { return JudgeFd(fd, Reach::kTryFd, user, kind); }

Answer JudgeAt(int dir_fd, const char* name, uid_t user, Kind kind) {
  Reach reach = Reach::kTryFd;
  const Fd fd(OpenToJudge(dir_fd, name, FolderExpected(kind), &reach));
  if (fd.get() < 0) {
    Answer answer;
    answer.user = user;
    answer.error = errno;
    answer.fault = Fault::kCannotLookAt;
    return answer;
  }
  return JudgeFd(fd.get(), reach, user, kind);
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
    Reach reach = Reach::kFd;
    if (from == 0) {
      fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        reach = Reach::kProc;
        fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
      }
    } else {
      std::memcpy(name, path + from, upto - from);
      name[upto - from] = '\0';
      fd = OpenToJudge(folder.get(), name, !last || FolderExpected(kind), &reach);
    }
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      answer.error = errno;
      answer.fault = Fault::kCannotLookAt;
      if (fd >= 0) ::close(fd);
      return false;
    }
    folder.Reset(fd);
    return JudgeEntry(fd, reach, st, user, kind, last, &answer);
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

namespace {

// "user alice (1000)", "user (1234)" when the account has no name.
std::string UserPhrase(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const bool named = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_name;
  return "user " + (named ? std::string(pw.pw_name) + " " : std::string()) + "(" + std::to_string(uid) + ")";
}

// "the group staff (50)", "the group (1234)" when it has no name.
std::string GroupPhrase(gid_t gid) {
  std::vector<char> buf(65536);
  group gr{};
  group* found = nullptr;
  const bool named = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found && gr.gr_name;
  return "the group " + (named ? std::string(gr.gr_name) + " " : std::string()) + "(" + std::to_string(gid) + ")";
}

}  // namespace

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
    case Fault::kOwner:
      return UserPhrase(answer.owner) + " may change it: " + what + " is theirs";
    case Fault::kGroupWrites:
      return GroupPhrase(answer.group) + " may change it: it may write " + what;
    case Fault::kOthersWrite:
      return "everyone may change it: everyone may write " + what;
    case Fault::kAccessList: {
      if (answer.error == EINVAL) {
        return "the users and groups an access list (ACL) may name may change it: the ACL of " + what +
               " is not one the kernel stores";
      }
      if (answer.error != 0) {
        return "the users and groups an access list (ACL) may name may change it: the ACL of " + what +
               " cannot be read (" + std::strerror(answer.error) + ")";
      }
      const std::string who = answer.acl_tag == kAclUser    ? UserPhrase(answer.acl_id)
                              : answer.acl_tag == kAclOther ? std::string("everyone")
                                                            : GroupPhrase(answer.acl_id);
      if (answer.default_acl) {
        return who + " may change what is made in it: the default access list (ACL) of " + what + " lets " +
               (answer.acl_tag == kAclUser ? "them" : "it") + " write";
      }
      return who + " may change it: the access list (ACL) of " + what + " lets " +
             (answer.acl_tag == kAclUser ? "them" : "it") + " write";
    }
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
  const size_t size = static_cast<size_t>(got);
  if (!IsKernelAcl(buf.data(), size)) {
    *why = "its ACL (" + std::string(name) + ") is not one the kernel stores";
    return false;
  }
  for (size_t at = kAclHeader; at < size; at += kAclEntrySize) acl->push_back(EntryAt(buf.data(), at));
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
