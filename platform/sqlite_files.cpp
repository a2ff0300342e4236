#include "platform/sqlite_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/fs.h"

namespace platform::sqlite_files {

int OpenFile(const char* path, int flags, int mode) noexcept {
  const std::string_view name(path);
  if (name == "/dev/urandom" || name == "/dev/null") return ::open(path, flags, static_cast<mode_t>(mode));
  try {
    return fs::host::OpenRegularFile(path, flags, static_cast<mode_t>(mode));
  } catch (...) {
    // The path could not be copied; SQLite must not meet an exception.
    errno = ENOMEM;
    return -1;
  }
}

int OpenFolderOf(const char* file, int* fd) noexcept {
  *fd = -1;
  const char* slash = std::strrchr(file, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    // "/name" lies in "/".
    const size_t length = slash == file ? 1 : static_cast<size_t>(slash - file);
    if (length >= sizeof folder) return SQLITE_CANTOPEN;
    std::memcpy(folder, file, length);
    folder[length] = '\0';
  }
  *fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return *fd >= 0 ? SQLITE_OK : SQLITE_CANTOPEN;
}

bool Guard() {
  static const bool guarded = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
    // A SQLite without a folder open of its own would send the folder
    // through OpenFile, which refuses it: the folder's sync is then skipped,
    // never the database.
    vfs->xSetSystemCall(vfs, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(&OpenFolderOf));
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OpenFile)) == SQLITE_OK;
  }();
  return guarded;
}

}  // namespace platform::sqlite_files
