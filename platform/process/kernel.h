// Named kernel objects of the Windows model: named mutexes in the "Global\"
// namespace (one for the machine) and the session's own "Local\" namespace
// (one per login user).
//
// A mutex is an exclusive open-file-description lock (fcntl F_OFD_SETLK) on a
// lock file in <root>/kernel/Global or <root>/kernel/Local-<uid>; a marker is
// a shared one, held by any number of processes at once. The kernel drops the
// lock when its holder closes the file or dies, so a crashed holder never leaves the mutex taken. Folders
// are created 0700 and files 0600 and opened without following links. A
// process as root keeps kernel/ and Global its own (taken back from a user
// an earlier run handed them to): with a login user other than root they
// are 0755 and the user's Local-<uid> is made the user's. Every lock file of
// Global is then root's alone, so no other user can hold what root's runs
// take: one that is not (an older root's) is replaced in one step
// (fs::host::OpenRootsLockFile). Another user's program finds such an object
// there (taken, as "access denied" says on Windows) but can neither hold nor
// make it; it walks root's kernel/ and makes its own objects in its
// Local-<uid>. Lock files stay in place when released (removing them would
// race with a process that has just opened the old file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elevated/security.h"

namespace platform::kernel {

enum class Namespace { kGlobal, kLocal };

// Splits a full object name: "Global\x" and "Local\x" name their namespace; a
// name without prefix is the session's own (Local). false for an empty or
// invalid bare name (one that holds '\', '/' or NUL, is "." or "..", or is
// longer than 200 bytes). Names are case-sensitive, as Windows object names.
bool ParseObjectName(std::string_view full_name, Namespace* ns, std::string* bare_name);

// Host folder of a namespace; created when create is true, with the given
// security (default: the session's, security::SessionObjectSecurity); as
// root, kernel/ and Global are root's alone and the login user's own
// namespace is made too. nullopt when it cannot be created or is not a real
// folder of ours or of the session's user.
std::optional<std::filesystem::path> NamespaceFolder(Namespace ns, bool create,
                                                     const security::ObjectSecurity* object_security = nullptr);

// A held named mutex. Move-only; destroying it releases the mutex.
class MutexHandle {
 public:
  MutexHandle() = default;
  // Takes over a descriptor that holds the lock.
  explicit MutexHandle(int fd) : fd_(fd) {}
  ~MutexHandle();
  MutexHandle(MutexHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  MutexHandle& operator=(MutexHandle&& other) noexcept;
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;

  bool valid() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

enum class CreateStatus {
  kCreated,        // this call holds the mutex now
  kAlreadyExists,  // another holder (or this process through another handle)
  kFailed,         // the mutex could not be made; see error
};

struct CreateResult {
  CreateStatus status = CreateStatus::kFailed;
  MutexHandle handle;  // valid only for kCreated
  int error = 0;       // errno for kFailed
};

// Creates and takes the named mutex when no one holds it. A lock file that
// belongs to another user and cannot be opened counts as held by that user;
// kFailed (EACCES) where none stands and this process may not make one.
// Folders and the lock file get object_security (default: the session's), so
// an elevated run and the user's own processes share the mutex.
CreateResult CreateNamedMutex(std::string_view full_name, const security::ObjectSecurity* object_security = nullptr);

// Holds the named object shared: every holder keeps it in existence, and it
// exists until the last of them lets go (a Windows named object that lives
// while any handle to it is open). kCreated when this call holds it, also when
// others hold it too; kAlreadyExists only when a mutex of the same name is
// held exclusively.
CreateResult HoldNamedMarker(std::string_view full_name, const security::ObjectSecurity* object_security = nullptr);

// Whether anyone holds the mutex or marker; nullopt when that cannot be told.
// The test takes nothing, so it never disturbs a holder starting at the same
// instant. As root, a lock file of Global that is not root's alone is held by
// nobody that counts.
std::optional<bool> IsNamedMutexHeld(std::string_view full_name);

}  // namespace platform::kernel
