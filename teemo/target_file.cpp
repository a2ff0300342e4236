/*
 * Holds one on-disk file behind a recursive mutex, so threads can write to separate offsets
 * through a single handle. create or open must succeed before write stores anything, and both
 * refuse while a file is open. renameTo ends the handle's use: it syncs and closes, then renames,
 * falling back to a copy when the two paths lie on different file systems. The stored path stays
 * the old one afterwards.
 */
#include "teemo/target_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/base/encoding.h"
#include "platform/files/fs.h"

namespace teemo {

namespace {

bool SyncFolderOf(const std::string& path) {
  const std::string dir = GetDirectory(path);
  // A path without a folder part leaves nothing to sync and counts as success.
  if (dir.empty()) return true;
  File folder(platform::fs::Open(base::Utf8ToWide(dir), O_RDONLY | O_DIRECTORY));
  return folder.valid() && ::fsync(folder.fd()) == 0;
}

// Copies src to a fresh sibling of to, makes it durable and renames it over
// to; the sibling is removed on failure.
bool CopyAndReplace(const std::string& from, const std::string& to) {
  File src = OpenFile(from, "rb");
  if (!src) return false;
  const std::string part = to + ".part";
  const std::u16string part_wide = base::Utf8ToWide(part);
  platform::fs::Remove(part_wide);
  // O_EXCL makes the open fail if anything still has this name, so the copy never writes into an
  // existing file.
  File dst(platform::fs::Open(part_wide, O_WRONLY | O_CREAT | O_EXCL, 0644));
  if (!dst) return false;
  bool ok = src.size() >= 0;
  bool plain = false;
  std::vector<char> buffer;
  int64_t copied = 0;
  while (ok) {
    ssize_t n;
    if (!plain) {
      n = ::copy_file_range(src.fd(), nullptr, dst.fd(), nullptr, 1 << 30, 0);
      // Falling back is allowed only before the first byte is copied; the same error later fails
      // the copy.
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && copied == 0) {
        plain = true;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(1 << 20);
      n = static_cast<ssize_t>(src.read(buffer.data(), buffer.size()));
      if (n > 0 && dst.writeAt(copied, buffer.data(), n) != n) ok = false;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    copied += n;
  }
  // A return of 0 ends the loop with ok still true, so only this check catches a short copy, such
  // as 900 of 1000 bytes.
  if (ok && copied != src.size()) ok = false;
  if (ok && ::fsync(dst.fd()) != 0) ok = false;
  if (!dst.close()) ok = false;
  if (ok) ok = platform::fs::Rename(part_wide, base::Utf8ToWide(to));
  if (!ok) {
    platform::fs::Remove(part_wide);
    return false;
  }
  platform::fs::Remove(base::Utf8ToWide(from));
  return true;
}

}  // namespace

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::create(int64_t size) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_) return false;
  if (!CreateFixedSizeFile(path_, size < 0 ? 0 : size)) return false;
  file_ = OpenFile(path_, "rb+");
  pos_ = 0;
  return file_.valid();
}

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_) return false;
  file_ = OpenFile(path_, "rb+");
  pos_ = 0;
  return file_.valid();
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  file_.close();
}

bool TargetFile::isOpen() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return file_.valid();
}

int64_t TargetFile::write(int64_t offset, const void* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!file_ || data == nullptr || length <= 0 || offset < 0) return 0;
  const int64_t written = file_.writeAt(offset, data, length);
  // The end of the latest write, not the furthest one: 100 bytes written at 4096 give 4196, even
  // if later offsets were filled before.
  pos_ = offset + written;
  return written;
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_) return file_.size();
  File f = OpenFile(path_, "rb");
  return f ? f.size() : -1;
}

bool TargetFile::sync() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return file_ && file_.sync();
}

int64_t TargetFile::position() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return pos_;
}

bool TargetFile::renameTo(const std::string& new_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (file_) {
    // Both calls run before either result is checked, so the file is closed even when the sync
    // fails.
    const bool synced = file_.sync();
    const bool closed = file_.close();
    if (!synced || !closed) return false;
  } else {
    File f = OpenFile(path_, "rb");
    if (!f || ::fsync(f.fd()) != 0) return false;
  }
  if (platform::fs::Rename(base::Utf8ToWide(path_), base::Utf8ToWide(new_path))) {
    SyncFolderOf(new_path);
    return true;
  }
  // Reads the errno left by Rename, so no other call may come between them.
  if (errno != EXDEV) return false;
  if (!CopyAndReplace(path_, new_path)) return false;
  // The result is ignored: true means the file has moved, not that the folder entry is durable.
  SyncFolderOf(new_path);
  return true;
}

}  // namespace teemo
