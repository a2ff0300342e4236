#include "farsel_sdk/src/report/client/event_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"
#include "farsel_sdk/src/report/utils/ini_cache.h"
#include "farsel_sdk/src/report/utils/ini_file.h"

namespace Farsel {

namespace {

constexpr char16_t kKey[] = u"logid";

// flock on a lock file beside the counter file: the counter file itself is
// replaced by a rename at every write, which would leave a lock on it behind.
class FileLock {
 public:
  explicit FileLock(const std::string& path) : fd_(utils::OpenRegularFileSettingAside(path, O_RDWR | O_CREAT, 0600)) {
    // A holder that keeps the lock (stopped, hung) is waited for a second
    // and named, once in the process (utils::LockWithin); the count then
    // goes on unlocked, as when the lock file cannot be opened.
    if (fd_ >= 0 && !utils::LockWithin(fd_, LOCK_EX, path)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

int64_t ParseCount(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    const int digit = text[i] - u'0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::u16string EventCounter::PathFor(const std::string& app_key, const char* folder_name) {
  if (app_key.empty()) return {};
  std::u16string folder = utils::GetAppDataFolder();
  if (folder.empty()) return {};
  utils::AddTrailingBackslash(folder);
  folder += u"Corvane/" + utils::Utf8ToWide(folder_name) + u"/";
  std::u16string path = folder + utils::Utf8ToWide(app_key) + u".ini";
  utils::CreateParentDirectory(path);  // a failure shows when the file is written
  return path;
}

std::u16string EventCounter::Next(const std::u16string& path, const std::u16string& section) {
  std::lock_guard lock(mutex_);
  if (path.empty()) {
    last_ = SaturatingAdd(last_, 1);
    ++unsaved_;
    return utils::Utf8ToWide(std::to_string(last_));
  }
  FarselIniCache& cache = FarselIniCache::GetInstance();
  auto cache_lock = cache.Lock();
  const FileLock file_lock(utils::WideToUtf8(path) + ".lock");
  // Read the file itself, not the cache: another process may have counted
  // since this one last did.
  const auto stored = utils::ini::FindValue(utils::ini::ReadFileText(path), section, kKey);
  last_ = SaturatingAdd(SaturatingAdd(stored ? ParseCount(*stored) : 0, unsaved_), 1);
  unsaved_ = 0;
  const std::u16string value = utils::Utf8ToWide(std::to_string(last_));
  cache.Set(path, section, kKey, value);
  cache.Flush();
  return value;
}

}  // namespace Farsel
