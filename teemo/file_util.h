// The downloader's small file and text helpers. Paths are UTF-8 texts in
// Windows form ("C:\Users\me\x.7z"; a host path "/tmp/x" is "Z:\tmp\x");
// every one of them reaches the disk only through platform::fs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace teemo {

// An open file descriptor, closed when the object goes. Reads move the
// file position; writes always go to an explicit offset.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int fd() const { return fd_; }
  bool close();

  // Up to length bytes from the current position; 0 at the end of the
  // file, -1 on a read error.
  int64_t read(void* data, size_t length);
  // Moves the position to offset from the start.
  bool seek(int64_t offset);
  // Writes the whole range at offset (retrying short writes); returns the
  // bytes written, fewer only on an error.
  int64_t writeAt(int64_t offset, const void* data, int64_t length);
  // Size of the file, -1 on error.
  int64_t size() const;
  // Makes written data durable (fdatasync).
  bool sync();

 private:
  int fd_ = -1;
};

// Opens by UTF-8 Windows path with a C-style mode: "rb", "rb+" ("r+b"),
// "wb", "wb+" ("w+b"). An invalid File when the path or mode is empty or
// unknown, or the open fails. Links in the last component are not followed.
File OpenFile(const std::string& path, const std::string& mode);

// Absolute Windows form of a path: '/' become '\', a relative path is taken
// from the current folder (in its Windows form), "." and ".." are resolved.
// False for an empty file name or one holding any of " * : < > ? |.
bool ToAbsoluteFilePath(const std::string& path, std::string& out);
// The text before the last backslash ("C:\" for a file at a drive's root);
// empty when there is none.
std::string GetDirectory(const std::string& path);
// Empty when the run may write the file `path` (an absolute Windows path)
// and what it writes beside it; else one phrase why not: a run as root
// writes only in a folder no other user may lead it to
// (platform::fs::WhyRootMayNotWriteIn).
std::string WhyTargetIsNotWritten(const std::string& path);
// Creates the folder and its missing parents; true for an empty path.
bool CreateDirectories(const std::string& path);
// Whether what stands at `path` is this process's user's alone (root's
// alone for root: platform::access), or nothing stands there: only then are
// its bytes resumed or written into. Another user's file, one its group or
// others may write, one with an ACL or a second name, or a link, is not.
bool NothingOfAnotherAt(const std::string& path);
// Sets what stands at `path` aside (kept unread under a ".corrupt-" name, or
// removed where it cannot be kept) when it is not this user's alone: true
// when the name is free or the user's alone afterwards.
bool SetAsideUnlessOwn(const std::string& path);
// Creates (or opens, when it is this user's alone: anything else there is
// set aside first) the file and sets its size, keeping the bytes below it,
// and reserves the disk space where the file system can (so a full disk
// shows up here, not in the middle of a download). Creates missing folders.
// A file it makes is 0644 whatever the umask: its own files always pass the
// judgement above on the next run.
bool CreateFixedSizeFile(const std::string& path, int64_t size);

// UTF-8 <-> UTF-16; the text ends at its first NUL character.
std::u16string Utf8ToUnicode(const std::string& text);
std::string UnicodeToUtf8(const std::u16string& text);
// ASCII A-Z lowered; other bytes unchanged.
std::string ToLower(const std::string& text);
bool IsEqualIgnoreCase(const std::string& a, const std::string& b);

}  // namespace teemo
