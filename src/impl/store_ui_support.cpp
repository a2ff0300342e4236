/*
 * Puts the store UI library back from its backup by way of a copy that changes the target only
 * through a rename. RestoreStoreUiDll repeats CopyFileReplacing through base::Retry, and only when
 * that fails does it test whether an existing library opens for writing. CopyFileReplacing streams
 * the content into a new sibling file, flushes it and renames it over the target.
 */
#include "src/impl/store_ui_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "common/base/encoding.h"
#include "common/env/multi_inst.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"
#include "src/global_config.h"

namespace store_ui::support {

namespace {

constexpr int32_t kCopyAttempts = 3;
constexpr int32_t kCopyPauseMs = 1000;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than asked, so the loop moves on by what was taken; a call
// interrupted by a signal is repeated.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CopyContent(int in, int out) {
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!WriteAll(out, buffer, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

std::u16string GetStoreUiBackupPath() {
  return JoinPath(MultiInst::GetInstance().GetAppDataPath(1, false), u"nuvarel.bak");
}

bool CopyFileReplacing(const std::u16string& from, const std::u16string& to) {
  Fd in{platform::fs::Open(from, O_RDONLY)};
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::random_device random;
  const std::u16string part = to + u".part" + base::Utf8ToWide(std::to_string(random()));
  bool ok = false;
  {
    // O_EXCL refuses a name that already exists, and the return below skips the Remove, so a file
    // this call did not create is left alone.
    Fd out{platform::fs::Open(part, O_WRONLY | O_CREAT | O_EXCL, 0644)};
    if (out.fd < 0) return false;
    ok = CopyContent(in.fd, out.fd) && ::fsync(out.fd) == 0;
    // Closed by hand because a write error can surface only in close, and the destructor would
    // drop it; -1 keeps the destructor from closing the descriptor again. close stands first in
    // the expression so that it runs even after a failed copy.
    const int fd = out.fd;
    out.fd = -1;
    ok = ::close(fd) == 0 && ok;
  }
  ok = ok && platform::fs::Rename(part, to);
  if (!ok) platform::fs::Remove(part);
  return ok;
}

bool RestoreStoreUiDll(const base::RetrySleeper& sleeper) {
  const std::u16string library = GetStoreUiDllPath();
  const std::u16string backup = GetStoreUiBackupPath();
  // The copy needs the folder; creating it first spares three failed
  // attempts when only the folder is missing.
  const std::u16string folder = platform::winpath::Parent(library);
  if (!platform::fs::IsDirectory(folder)) platform::fs::CreateDirectories(folder);
  if (base::Retry([&] { return CopyFileReplacing(backup, library); }, kCopyAttempts, kCopyPauseMs, sleeper)) {
    return true;
  }
  // Opened as the library's writer would, but without creating or
  // shortening it.
  Fd existing{platform::fs::Open(library, O_WRONLY)};
  return existing.fd >= 0;
}

}  // namespace store_ui::support
