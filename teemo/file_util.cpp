/*
 * Wraps a descriptor in a move-only owner and prepares the path, folder and file that a download
 * writes to. Paths stay UTF-8 in Windows form until a call needs UTF-16 for platform::fs or
 * platform::winpath. CreateFixedSizeFile ties most of it together: it makes the folder, clears the
 * name of anything not the user's alone, opens or creates the file, and only then changes its
 * size. The ownership question is asked of the name first and of the open descriptor again, since
 * the name can change hands in between.
 */
#include "teemo/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "common/base/encoding.h"
#include "platform/access/who_may_change.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/winpath.h"

namespace teemo {

File::~File() { close(); }

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then store -1, losing the file.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool File::close() {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  // Cleared even when ::close fails: Linux has released the number by then, and a second close
  // could hit a file opened since under the same number.
  fd_ = -1;
  return rc == 0;
}

int64_t File::read(void* data, size_t length) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(fd_, data, length);
    // A signal that arrives before any data is no read error, so the call is repeated; a short
    // count goes back to the caller as it is.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool File::seek(int64_t offset) { return fd_ >= 0 && offset >= 0 && ::lseek(fd_, offset, SEEK_SET) == offset; }

// pwrite leaves the file position alone, so writes don't disturb a reader of the same File. If 60
// of 100 bytes at offset 1000 are taken, the next round writes 40 at 1060. Unusable arguments give
// 0, as does a write that fails at once.
int64_t File::writeAt(int64_t offset, const void* data, int64_t length) {
  if (fd_ < 0 || offset < 0 || length <= 0 || data == nullptr) return 0;
  const char* p = static_cast<const char*>(data);
  int64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd_, p + done, static_cast<size_t>(length - done), offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t File::size() const {
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return st.st_size;
}

bool File::sync() { return fd_ >= 0 && ::fdatasync(fd_) == 0; }

File OpenFile(const std::string& path, const std::string& mode) {
  if (path.empty() || mode.empty()) return File();
  int flags;
  if (mode == "rb" || mode == "r") {
    flags = O_RDONLY;
  } else if (mode == "rb+" || mode == "r+b" || mode == "r+") {
    // No O_CREAT here: a missing file gives an invalid File, which CreateFixedSizeFile takes as
    // its cue to create one.
    flags = O_RDWR;
  } else if (mode == "wb" || mode == "w") {
    flags = O_WRONLY | O_CREAT | O_TRUNC;
  } else if (mode == "wb+" || mode == "w+b" || mode == "w+") {
    flags = O_RDWR | O_CREAT | O_TRUNC;
  } else {
    return File();
  }
  return File(platform::fs::Open(base::Utf8ToWide(path), flags, 0644));
}

namespace {

std::u16string CurrentFolderWindowsForm() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  // The current folder may have been deleted; the host's root then serves as the base, so relative
  // paths still become absolute.
  if (ec) cwd = "/";
  return platform::fs::ToWindowsPath(cwd);
}

}  // namespace

bool ToAbsoluteFilePath(const std::string& path, std::string& out) {
  std::string p = path;
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  const size_t slash = p.rfind('\\');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  // Only the last component is tested, so the colon of "C:\x.7z" passes, while "C:\dir\" is
  // refused for its empty name.
  if (name.empty() || name.find_first_of("\"*:<>?|") != std::string_view::npos) return false;

  const std::u16string wide = base::Utf8ToWide(p);
  std::u16string full;
  switch (platform::winpath::Classify(wide)) {
    case platform::winpath::Kind::kAbsolute:
    case platform::winpath::Kind::kUnc:
      full = wide;
      break;
    case platform::winpath::Kind::kDevice:
      full = platform::winpath::StripDevicePrefix(wide);
      break;
    case platform::winpath::Kind::kRootRelative:
      // The path already starts with a backslash, so only the root goes in front: "\dir\x" from
      // "C:\work" becomes "C:\dir\x".
      full = platform::winpath::RootName(CurrentFolderWindowsForm()) + wide;
      break;
    case platform::winpath::Kind::kDriveRelative: {
      // "D:x": relative to the current folder when it is on that drive,
      // else to the drive's root.
      const std::u16string cwd = CurrentFolderWindowsForm();
      const std::u16string drive = platform::winpath::RootName(wide);
      // Drops the two characters of the drive: "D:sub\x.7z" leaves "sub\x.7z", which is then
      // joined to the current folder or to "D:\".
      const std::u16string rest = wide.substr(2);
      if (platform::winpath::Equal(platform::winpath::RootName(cwd), drive)) {
        full = platform::winpath::Join(cwd, rest);
      } else {
        full = drive + u"\\" + rest;
      }
      break;
    }
    case platform::winpath::Kind::kRelative:
      full = platform::winpath::Join(CurrentFolderWindowsForm(), wide);
      break;
  }
  full = platform::winpath::Normalize(full);
  if (full.empty()) return false;
  out = base::WideToUtf8(full);
  return true;
}

// Only backslashes separate, so "C:/dir/x" gives an empty result; ToAbsoluteFilePath yields the
// form expected here.
std::string GetDirectory(const std::string& path) {
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return std::string();
  // A file at a drive's root lies in "C:\", not in "C:", which names the
  // drive's current folder and maps to no folder of the host.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, slash);
}

std::string WhyTargetIsNotWritten(const std::string& path) {
  const auto folder = platform::fs::ToHostPath(base::Utf8ToWide(GetDirectory(path)));
  if (!folder) return {};  // written nowhere: the write fails
  return platform::fs::WhyRootMayNotWriteIn(*folder);
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return true;
  return platform::fs::CreateDirectories(base::Utf8ToWide(path));
}

bool NothingOfAnotherAt(const std::string& path) {
  const auto host = platform::fs::ToHostPath(base::Utf8ToWide(path));
  if (!host) return false;
  const platform::access::Answer answer =
      platform::access::JudgeAt(AT_FDCWD, host->c_str(), ::geteuid(), platform::access::Kind::kSoleFile);
  // A missing file counts as a yes; any other failure to look counts as a no, because ownership is
  // then unknown.
  return answer || (answer.fault == platform::access::Answer::Fault::kCannotLookAt && answer.error == ENOENT);
}

bool SetAsideUnlessOwn(const std::string& path) {
  if (NothingOfAnotherAt(path)) return true;
  const std::u16string wide = base::Utf8ToWide(path);
  if (!platform::fs::SetAsideKeepingOne(wide)) platform::fs::Remove(wide);
  // The answer comes from a fresh look at the name, not from whether the rename or the removal
  // reported success.
  return NothingOfAnotherAt(path);
}

bool CreateFixedSizeFile(const std::string& path, int64_t size) {
  if (size < 0) return false;
  const std::string dir = GetDirectory(path);
  if (!dir.empty() && !CreateDirectories(dir)) return false;
  if (!SetAsideUnlessOwn(path)) return false;
  File file = OpenFile(path, "rb+");
  if (!file) {
    // O_EXCL makes this fail if something took the name since the last look, so the file opened
    // here is new. The fchmod undoes the umask: 0077 would have left 0600.
    file = File(platform::fs::Open(base::Utf8ToWide(path), O_RDWR | O_CREAT | O_EXCL, 0644));
    if (!file || ::fchmod(file.fd(), 0644) != 0) return false;
  } else if (!platform::access::JudgeOpen(file.fd(), ::geteuid(), platform::access::Kind::kSoleFile)) {
    return false;  // put there since it was looked at
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Cuts a longer file and extends a shorter one with zeros, so it must come after the ownership
  // and regular-file checks.
  if (::ftruncate(file.fd(), size) != 0) return false;
  // fallocate rejects a length of zero, so an empty file skips it.
  if (size > 0) {
    // Reserve the blocks. File systems without the call keep a sparse file;
    // a disk without room fails here.
    if (::fallocate(file.fd(), 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) {
      return false;
    }
  }
  // The close counts too, since some file systems report a write error only there. On failure the
  // file stays on disk.
  return file.size() == size && file.close();
}

std::u16string Utf8ToUnicode(const std::string& text) { return base::Utf8ToWide(std::string_view(text.c_str())); }

std::string UnicodeToUtf8(const std::u16string& text) { return base::WideToUtf8(std::u16string_view(text.c_str())); }

std::string ToLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Compares byte ranges instead of calling tolower, so the locale has no say and the bytes of
    // multi-byte UTF-8 characters stay intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsEqualIgnoreCase(const std::string& a, const std::string& b) {
  // Folding ASCII never changes a length, so unequal sizes settle it, and the loop can index both
  // texts.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace teemo
