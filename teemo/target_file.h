// The temporary file of a download, shared by the slice manager and its
// slices. Every operation holds the file's recursive mutex; writes go to
// explicit offsets, so the order in which slices write does not matter.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "teemo/file_util.h"

namespace teemo {

class TargetFile {
 public:
  // path: UTF-8 Windows form.
  explicit TargetFile(std::string path);
  virtual ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Creates the file at the given size (0 when negative), keeping bytes
  // below it, and opens it for reading and writing. False when already open.
  bool create(int64_t size);
  // Opens an existing file for reading and writing, when not open yet.
  bool open();
  void close();
  bool isOpen();

  // Writes at offset; returns the bytes written (0 when nothing could be).
  // The bytes are in the file (not in a user-space buffer) on return.
  int64_t write(int64_t offset, const void* data, int64_t length);
  // Size of the open file, or of the file at the path when not open.
  int64_t size();
  // Makes the written bytes durable.
  bool sync();
  // Moves the file to new_path, replacing what is there: a rename, or a
  // copy into a sibling of new_path and a rename when the two are on
  // different file systems. The data is made durable first.
  bool renameTo(const std::string& new_path);

  const std::string& path() const { return path_; }
  int64_t position();
  // The open file, for callers that hold mutex() (digests); null when closed.
  File* file() { return file_.valid() ? &file_ : nullptr; }
  std::recursive_mutex& mutex() { return mutex_; }

 private:
  int64_t pos_ = 0;
  std::string path_;
  File file_;
  std::recursive_mutex mutex_;
};

}  // namespace teemo
