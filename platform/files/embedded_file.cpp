/*
 * Copies a resource of the running program into a sealed in-memory file and hands out its path.
 * Stage looks up the type and name in a process-wide map and calls StageNow only on a miss, so
 * later callers share the first result.
 */
#include "platform/files/embedded_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

namespace platform::embedded_file {
namespace {

// Holds either a path or an error, never both.
struct Staged {
  std::optional<std::filesystem::path> path;
  std::string error;
};

Staged StageNow(const resources::ResourceId& type, const resources::ResourceId& name) {
  Staged staged;
  const auto bytes = resources::Find(resources::CurrentModule(), name, type);
  if (!bytes || bytes->empty()) {
    staged.error = "the program carries no such resource";
    return staged;
  }
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
  const int fd = ::memfd_create("nuvarel_embedded", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    staged.error = std::string("no in-memory file: ") + std::strerror(errno);
    return staged;
  }
  size_t done = 0;
  // A write may take less than asked: if 6 of 10 bytes go, done is 6 and the next pass offers the
  // last 4.
  while (done < bytes->size()) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      staged.error = std::string("the in-memory file cannot be written: ") + std::strerror(errno);
      ::close(fd);
      return staged;
    }
    done += static_cast<size_t>(n);
  }
  // Nobody changes it from now on, this process included.
  ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  // Children get no copy of the descriptor (they start with 0-2 only), so
  // the path names it through this process, which keeps it open.
  staged.path = std::filesystem::path("/proc") / std::to_string(::getpid()) / "fd" / std::to_string(fd);
  return staged;
}

}  // namespace

std::optional<std::filesystem::path> Stage(const resources::ResourceId& type, const resources::ResourceId& name,
                                           std::string* error) {
  static std::mutex mutex;
  static auto* staged = new std::map<std::pair<resources::ResourceId, resources::ResourceId>, Staged>();
  std::lock_guard<std::mutex> lock(mutex);
  auto it = staged->find({type, name});
  // A failure is kept too, so later calls repeat its error without a new try. Staging under the
  // lock keeps two threads from making the same file twice.
  if (it == staged->end()) it = staged->emplace(std::make_pair(type, name), StageNow(type, name)).first;
  if (!it->second.path && error) *error = it->second.error;
  return it->second.path;
}

}  // namespace platform::embedded_file
