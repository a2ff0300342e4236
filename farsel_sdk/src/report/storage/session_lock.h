// Which process of a user session may release the rows that ended processes
// left marked as held. The lock is a file, "TFarselClient_<app key>.lock", in
// the user's runtime folder ($XDG_RUNTIME_DIR; without one the store gives its
// own folder, see storage.h), locked with flock: the kernel
// drops a lock when its holder dies, so a crashed process never blocks the
// release.
//
// Every process on the store holds a shared lock for as long as it lives.
// The process that can take the lock exclusively is the only one on the
// store, so it may release the rows; it then keeps a shared lock like the
// others. Given no folder at all, a process takes no lock and never releases
// rows.
#pragma once

#include <string>

namespace Farsel {

class SessionLock {
 public:
  enum class Role {
    kFirst,    // no other process holds the store: release the rows
    kOther,    // another process of the session holds it
    kService,  // no user session: no lock taken
  };

  // Takes the lock in `runtime_folder` (empty: no user session). A lock file
  // that cannot be opened counts as another process holding the store: the
  // safe side, since releasing rows another process holds sends them twice.
  SessionLock(const std::string& runtime_folder, const std::string& app_key);
  ~SessionLock();
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

  Role role() const { return role_; }

  // $XDG_RUNTIME_DIR when it names an absolute path the process may take
  // (utils::EnvironmentPlace: none for root serving another user), else
  // empty.
  static std::string RuntimeFolder();

 private:
  int fd_ = -1;
  Role role_ = Role::kOther;
};

}  // namespace Farsel
