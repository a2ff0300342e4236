#include "farsel_sdk/src/report/storage/session_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"

namespace Farsel {

SessionLock::SessionLock(const std::string& runtime_folder, const std::string& app_key) {
  if (runtime_folder.empty()) {
    role_ = Role::kService;
    return;
  }
  const std::string path = runtime_folder + "/TFarselClient_" + app_key + ".lock";
  fd_ = utils::OpenRegularFileSettingAside(path, O_RDWR | O_CREAT, 0600);
  if (fd_ < 0) return;
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    role_ = Role::kFirst;
    // flock converts by dropping the lock first, so another process may slip
    // in and also find itself first; it then releases rows before anyone has
    // stored any, which does no harm.
    utils::LockWithin(fd_, LOCK_SH, path);
    return;
  }
  // Another process holds the store; share it. This waits only while a first
  // process is between its exclusive look and its shared lock; one that
  // stays there (stopped, hung) is waited for a while only, and the lock is
  // then left as one that could not be opened.
  if (!utils::LockWithin(fd_, LOCK_SH, path)) {
    close(fd_);
    fd_ = -1;
  }
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) close(fd_);
}

std::string SessionLock::RuntimeFolder() {
  const char* folder = utils::EnvironmentPlace("XDG_RUNTIME_DIR");
  if (folder == nullptr || folder[0] != '/') return {};
  return folder;
}

}  // namespace Farsel
