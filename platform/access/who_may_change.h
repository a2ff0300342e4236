// Who besides a given user may change an entry of the file system: the one
// judgement of the product's safety rules ("only root may change this",
// "only this user may change this"). The layer's lock files, the named
// objects' folders, the environment an elevated run keeps, the deployment's
// files, the install folders and the archives a run finds already there are
// all judged here, so that an ACL, a link or a sticky folder means the same
// everywhere.
//
// An entry is `user`'s alone (root counts with every user: it may change
// everything) when its owner is root or `user`; nobody else may write it:
// not its group, not others, not a user or group its access ACL names (a
// mask limits them), nor, for a folder, through the default ACL that what
// is made in it gets. An ACL whose entries give write to nobody but root
// and `user` does not count against it (a download folder whose default
// ACL names the user; a file made 0644 in any default-ACL folder, whose
// mask then lets nobody else write); one that cannot be read does, and so
// does a file system that keeps no ACLs (it may keep rights of its own that
// cannot be read here). It is no link (its owner could point it elsewhere:
// a link is never the thing itself, whoever owns it) and of the kind asked.
//
// A folder whose ACLs let nobody else write is remembered for the life of
// the process by what fstat shows of it (device, inode, change time, mode,
// owner and group), so that its ACLs are read once however often it is
// judged; folders are opened for reading where they can be, so that the
// ACLs are read from the descriptor.
//
// The bottom part of the layer: it uses nothing of ours, and allocates
// nothing outside the phrase and the ACL reading, so that a program's
// start-up may call it before anything of the program has run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::access {

// What the entry judged is taken as.
enum class Kind {
  kFolder,
  kFile,       // a regular file
  kSoleFile,   // a regular file with one name (a second name may stand in a folder of someone else's)
  kLockFile,   // a regular file with one name nobody besides its owner may even open: a lock
               // another user can open is a lock they can hold
  kSocket,     // a socket (a session bus)
  kWayFolder,  // a folder on the way to what the caller opens or makes in it: a sticky folder
               // others may write counts, as on JudgePath's way (only the owner of an entry
               // in it may rename or remove the entry, which is judged itself)
};

// The answer: `user`'s alone, or why not.
struct Answer {
  enum class Fault {
    kNone,
    kNotAbsolute,   // JudgePath: the name is not an absolute path
    kDotName,       // JudgePath: a `.` or `..` in the name
    kTooLong,       // JudgePath: the name is longer than a path may be
    kCannotLookAt,  // it could not be looked at (`error`): not there, below a file, ...
    kWrongKind,     // on the way, not a folder; the entry named, not of the kind asked
    kLink,          // a link its owner (root or the user) made: only a name without links is taken
    kOwner,         // `owner` owns the entry
    kGroupWrites,   // the group `group` may write it
    kOthersWrite,   // everyone may write it
    kAccessList,    // its ACL lets another user or group write (`acl_tag`, `acl_id`), or
                    // it cannot be read (`error` then)
    kManyNames,     // a file of kSoleFile or kLockFile with more than one name
    kOthersOpen,    // a kLockFile its group or others may open
  };
  Fault fault = Fault::kNone;
  // JudgePath: the first `upto` bytes of the name name the entry at fault;
  // JudgeOpen and JudgeAt: the whole name shown.
  size_t upto = static_cast<size_t>(-1);
  bool last = true;   // the entry at fault is the one named (not one on the way)
  mode_t type = 0;    // the entry's S_IFMT when it was looked at
  uid_t user = 0;     // whose alone the entry was judged to be
  uid_t owner = 0;    // also when the answer is yes: the owner of the entry named
  nlink_t names = 0;  // its names (links) when it was looked at
  gid_t group = 0;
  int error = 0;
  bool default_acl = false;  // kAccessList: the folder's default ACL
  uint16_t acl_tag = 0;      // kAccessList: whom the ACL lets write: kAclUser or kAclGroup
  uint32_t acl_id = 0;       // (`acl_id`), the owning group or everyone (kAclGroupObj, kAclOther)

  explicit operator bool() const { return fault == Fault::kNone; }
  // Someone besides root and the user may change the entry (an owner, a
  // group, everyone, an ACL, a second name, a lock others may open); else
  // the entry could not be judged (not there, a link, the wrong kind, an
  // odd name).
  bool OthersMayChange() const { return fault >= Fault::kOwner; }
};

// Judges the entry open as `fd` (any open mode; an O_PATH descriptor's ACLs
// are read through /proc/self/fd). A descriptor is never a link unless it
// was opened O_PATH|O_NOFOLLOW on one.
Answer JudgeOpen(int fd, uid_t user, Kind kind);

// Judges the entry `name` of the folder open as `dir_fd` (AT_FDCWD for the
// working folder) without following a link and without opening it for
// reading or writing (no FIFO blocks, no device acts): a link at the name is
// judged as a link.
Answer JudgeAt(int dir_fd, const char* name, uid_t user, Kind kind);

// Judges the entry at the absolute `path` and the way to it, from / down,
// each folder opened relative to the one before it, never through a link:
// every entry on the way is a folder of root's or `user`'s alone; a sticky
// folder that others may write counts on the way (the kernel lets nobody
// but the owner of an entry in it, and the folder's owner, rename or remove
// the entry, which is judged itself), but not as the entry named (anyone may
// make entries in it). A name with `.` or `..` is refused as a whole: what
// it leads to would be judged by another name. No allocation.
Answer JudgePath(const char* path, uid_t user, Kind kind);

// One phrase saying why the entry `shown` (the path given to JudgePath, or
// the name the caller shows for JudgeOpen and JudgeAt) is not `user`'s
// alone, naming the entry at fault and who may change it: "user alice
// (1000) may change it: the folder /home/alice is theirs", "everyone may
// change it: everyone may write the folder /srv/x", "cannot open it: No such
// file or directory", "it is not a regular file". Empty when it is.
std::string WhyNot(const Answer& answer, std::string_view shown, Kind kind);

// A POSIX ACL as Linux keeps it in an extended attribute
// (system.posix_acl_access, system.posix_acl_default).
inline constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10,
                          kAclOther = 0x20;
inline constexpr uint16_t kAclWrite = 0x02;
inline constexpr char kAccessAcl[] = "system.posix_acl_access";
inline constexpr char kDefaultAcl[] = "system.posix_acl_default";
struct AclEntry {
  uint16_t tag = 0;
  uint16_t perm = 0;
  uint32_t id = 0;
};
// The ACL `name` (kAccessAcl or kDefaultAcl) of the entry at `path`, its
// link not followed: empty when it has none or its file system keeps none
// (or the entry is gone). False with *why set when it cannot be read or is
// not an ACL as the kernel stores one (an unknown tag or bit, an entry that
// must be there once missing or repeated, named entries without a mask):
// what cannot be understood is not trusted. For a judgement that says who
// may change an entry, not only whether someone besides one user may.
bool ReadAcl(const char* path, const char* name, std::vector<AclEntry>* acl, std::string* why);
// The permissions of the one entry of `acl` tagged `tag`; all of them when
// it has none (a mask that is not there limits nothing).
uint16_t OnlyEntry(const std::vector<AclEntry>& acl, uint16_t tag);

// Takes every ACL from the entry open as `fd` (not O_PATH): false, errno
// set, when one is there and cannot be removed.
bool RemoveAcls(int fd);

}  // namespace platform::access
