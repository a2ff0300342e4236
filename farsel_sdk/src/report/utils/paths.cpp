// Folders and paths of the SDK's utilities, with POSIX path rules.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/who_may_change.h"

namespace utils {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsAbsolute(const char* value) { return value != nullptr && value[0] == '/'; }

// A uid other than root's in `text` (decimal, maybe ending with a newline;
// 4294967295 is the kernel's "no login uid").
bool AnotherUid(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long long uid = std::stoull(text);
  return uid != 0 && uid < 4294967295ull;
}

}  // namespace

bool ServesAnotherUser() {
  if (geteuid() != 0) return false;
  std::string loginuid;
  if (const int fd = open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buffer[24] = {};
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n > 0) loginuid.assign(buffer, static_cast<size_t>(n));
  }
  const auto named = [](const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && AnotherUid(value);
  };
  return AnotherUid(loginuid) || named("SUDO_UID") || named("PKEXEC_UID");
}

const char* EnvironmentPlace(const char* variable) {
  const char* value = std::getenv(variable);
  if (!IsAbsolute(value) || geteuid() != 0) return value;
  // Root serving another user carries that user's environment.
  if (ServesAnotherUser()) return nullptr;
  size_t upto = 0;
  const ChangeFault fault = WhoElseMayChange(value, 0, EntryKind::kFolder, &upto);
  if (fault == ChangeFault::kNone) return value;
  // A place not made yet is root's alone when the way to it is: every entry
  // up to the first that is not there passed, and root makes the rest.
  struct stat st {};
  if (fault == ChangeFault::kCannotLookAt && lstat(std::string(value, upto).c_str(), &st) != 0 && errno == ENOENT) {
    return value;
  }
  return nullptr;
}

namespace {

// The home folder: $HOME when absolute and the process may take it, else
// the password database's entry.
std::string HomeFolder() {
  const char* home = EnvironmentPlace("HOME");
  if (IsAbsolute(home)) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      IsAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

void NormalizePath(std::u16string& path) {
  std::u16string out;
  out.reserve(path.size());
  for (char16_t c : path) {
    if (c == u'/' && !out.empty() && out.back() == u'/') continue;
    out.push_back(c);
  }
  path = std::move(out);
}

void AddTrailingBackslash(std::u16string& path) {
  NormalizePath(path);
  if (path.empty() || path.back() != u'/') path.push_back(u'/');
}

bool MakeHostFolders(const std::string& absolute_path) {
  // Only absolute paths: a relative one would be made under whatever the
  // current folder happens to be.
  if (absolute_path.empty() || absolute_path.front() != '/') return false;
  const std::string path = absolute_path.back() == '/' ? absolute_path : absolute_path + '/';
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (prefix.empty() || prefix.back() == '/' || IsFolder(prefix)) continue;
    if (mkdir(prefix.c_str(), 0700) != 0 && !(errno == EEXIST && IsFolder(prefix))) return false;
  }
  return true;
}

bool CreateDirectoryRecursive(std::u16string_view path) {
  std::u16string copy(path);
  NormalizePath(copy);
  return MakeHostFolders(WideToUtf8(copy));
}

bool CreateParentDirectory(std::u16string_view file_path) {
  std::u16string copy(file_path);
  NormalizePath(copy);
  const size_t last = copy.rfind(u'/');
  return CreateDirectoryRecursive(last == std::u16string::npos ? std::u16string_view()
                                                               : std::u16string_view(copy).substr(0, last));
}

std::string XdgBaseFolder(const char* variable, std::string_view below_home) {
  const char* value = EnvironmentPlace(variable);
  if (IsAbsolute(value)) return value;
  const std::string home = HomeFolder();
  if (home.empty()) return {};
  return home + "/" + std::string(below_home);
}

std::u16string GetAppDataFolder() {
  const std::string folder = XdgBaseFolder("XDG_DATA_HOME", ".local/share");
  // A path that is not UTF-8 cannot be held as UTF-16 without changing it;
  // changed, it would name another folder.
  if (folder.empty() || ReplaceInvalidUtf8(folder) != folder) return {};
  if (!IsFolder(folder)) MakeHostFolders(folder);
  return Utf8ToWide(folder);
}

std::string ExePath() {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
  if (length <= 0 || static_cast<size_t>(length) >= target.size()) return {};
  target.resize(static_cast<size_t>(length));
  return target;
}

std::u16string GetExeFileName() {
  const std::string path = ExePath();
  return Utf8ToWide(std::string_view(path).substr(path.rfind('/') + 1));
}

}  // namespace utils
