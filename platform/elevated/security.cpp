/*
 * Maps privilege names to capability numbers and reads or rewrites the calling thread's effective
 * set through the raw capget and capset calls, and sets owner and mode on the layer's objects
 * through open descriptors. TakeBack turns a folder that fails the access check back into root's,
 * clears others' leftovers from it and reports through a notice function held in one process-wide
 * atomic. The mode it gives a folder that already passes depends on KeepsFoldersForLoginUser.
 */
#include "platform/elevated/security.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/access/who_may_change.h"
#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"

namespace platform::security {
namespace {

struct Caps {
  __user_cap_header_struct header{};
  // Version 3 of the interface splits 64 capability bits over two elements, and capget fills both.
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
};

bool ReadCaps(Caps* caps) {
  caps->header.version = _LINUX_CAPABILITY_VERSION_3;
  caps->header.pid = 0;  // the calling thread
  return ::syscall(SYS_capget, &caps->header, caps->data) == 0;
}

// `cap` must be 0 to 63: CAP_SYS_PTRACE, 19, is bit 19 of word 0, while 33 would be bit 1 of word
// 1. Callers return before this for -1.
bool BitSet(const __u32 words[2], int cap) { return (words[cap / 32] >> (cap % 32)) & 1u; }

}  // namespace

// A pinned answer changes only this function: the ownership code below asks geteuid itself. A
// value that is not a boolean is ignored.
bool IsElevated() {
  const auto facts = machine::Facts();
  if (auto it = facts.find("elevated"); it != facts.end() && it->is_boolean()) return it->get<bool>();
  return ::geteuid() == 0;
}

std::optional<int> PrivilegeCapability(std::u16string_view name) {
  struct Row {
    std::u16string_view name;
    int cap;
  };
  // Names must stand here in lower case, since the lowered argument is compared with them exactly.
  static constexpr Row kRows[] = {
      {u"sedebugprivilege", CAP_SYS_PTRACE},       {u"seshutdownprivilege", CAP_SYS_BOOT},
      {u"sebackupprivilege", CAP_DAC_READ_SEARCH}, {u"serestoreprivilege", CAP_DAC_OVERRIDE},
      {u"setakeownershipprivilege", CAP_FOWNER},   {u"seloaddriverprivilege", CAP_SYS_MODULE},
      {u"sesystemtimeprivilege", CAP_SYS_TIME},    {u"seincreasebasepriorityprivilege", CAP_SYS_NICE},
      {u"sesecurityprivilege", CAP_AUDIT_CONTROL}, {u"sechangenotifyprivilege", -1},
  };
  const std::u16string lower = text::ToLower(name);
  for (const Row& row : kRows) {
    if (lower == row.name) return row.cap;
  }
  return std::nullopt;
}

bool AdjustPrivilege(std::u16string_view name, bool enable) {
  const auto cap = PrivilegeCapability(name);
  if (!cap) return false;
  if (*cap < 0) return true;
  // capset replaces the whole sets, so the current ones are read first and one bit is changed in
  // them.
  Caps caps;
  if (!ReadCaps(&caps)) return false;
  const int word = *cap / 32;
  const __u32 bit = 1u << (*cap % 32);
  if (enable) {
    if (!(caps.data[word].permitted & bit)) return true;  // not held: nothing to switch on
    caps.data[word].effective |= bit;
  } else {
    // The permitted bit stays, so the privilege can be raised again later.
    caps.data[word].effective &= ~bit;
  }
  return ::syscall(SYS_capset, &caps.header, caps.data) == 0;
}

bool PrivilegeEnabled(std::u16string_view name) {
  const auto cap = PrivilegeCapability(name);
  if (!cap) return false;
  if (*cap < 0) return true;
  Caps caps;
  // A failed read gives false, the same answer as a lowered privilege.
  if (!ReadCaps(&caps)) return false;
  const __u32 eff[2] = {caps.data[0].effective, caps.data[1].effective};
  return BitSet(eff, *cap);
}

ObjectSecurity SessionObjectSecurity() {
  ObjectSecurity s;
  s.owner = root::LoginUid();
  return s;
}

bool ApplyObjectSecurity(int fd, const ObjectSecurity& security) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const mode_t mode = S_ISDIR(st.st_mode) ? security.folder_mode : security.file_mode;
  // Only root hands the object over; gid -1 leaves its group as it is.
  if (::geteuid() == 0 && ::fchown(fd, security.owner, static_cast<gid_t>(-1)) != 0) return false;
  return ::fchmod(fd, mode) == 0;
}

bool KeepsFoldersForLoginUser() { return ::geteuid() == 0 && root::LoginUid() != 0; }

namespace {

// Removes every entry of the folder open as `fd` that is not root's, without
// following it: what the user left in a folder handed over (a socket that
// would receive root's messages, a lock file root's runs would wait on).
// Folders stay: each is taken back in turn when a run opens it.
void RemoveOthersEntries(int fd) {
  // Opening "." anew gives the listing its own descriptor, so closedir leaves the caller's `fd`
  // open.
  DIR* dir = ::fdopendir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const access::Answer answer = access::JudgeAt(fd, name.c_str(), 0, access::Kind::kFolder);
    if (answer.fault == access::Answer::Fault::kOwner && answer.type != S_IFDIR) ::unlinkat(fd, name.c_str(), 0);
  }
  ::closedir(dir);
}

void PrintTakenBack(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
// Holds no null, as SetTakenBackNotice swaps in the default for one, so TakeBack calls it
// unchecked.
std::atomic<TakenBackNotice> g_taken_back_notice{PrintTakenBack};

}  // namespace

TakenBackNotice SetTakenBackNotice(TakenBackNotice notice) {
  return g_taken_back_notice.exchange(notice ? notice : PrintTakenBack);
}

bool TakeBack(int fd, const std::string& shown) {
  struct stat st {};
  if (access::JudgeOpen(fd, 0, access::Kind::kFolder)) {
    // In a run that keeps root for a login user, a 0700 folder of root's is widened to 0755; in
    // other runs its mode is left alone.
    if (!KeepsFoldersForLoginUser() || (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == kRootsFolderMode)) return true;
    return ::fchmod(fd, kRootsFolderMode) == 0;
  }
  // Taken before the changes, so the notice can show the old mode.
  if (::fstat(fd, &st) != 0) return false;
  const access::Answer was_answer = access::JudgeOpen(fd, 0, access::Kind::kFolder);
  // Owner first: from then on nobody else may change the mode or the ACL.
  if (::fchown(fd, 0, 0) != 0 || !access::RemoveAcls(fd) || ::fchmod(fd, kRootsFolderMode) != 0) return false;
  // Comes after the folder is root's with mode 0755, when other users can no longer add entries
  // behind the sweep.
  RemoveOthersEntries(fd);
  // The longest text, with a ten-digit owner and a four-digit mode, takes 50 characters and the
  // terminator.
  char was[64];
  std::snprintf(was, sizeof was, " was not root's alone (owner %u, mode %04o", static_cast<unsigned>(was_answer.owner),
                static_cast<unsigned>(st.st_mode & 07777));
  g_taken_back_notice.load()(shown + was + "); it is root's again");
  return true;
}

}  // namespace platform::security
