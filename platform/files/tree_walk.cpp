/*
 * Lists a folder through its descriptor and hands its entries to a visitor, depth first. Walk
 * opens the root, and WalkFolder recurses with stats and opens made relative to the descriptor of
 * the folder that holds the name. A false from the visitor travels up through the recursion,
 * closing the open child folders on the way. A visitor that wants a file's content calls
 * OpenForReading before it returns, while parent_fd is still open.
 */
#include "platform/files/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/files/fs.h"
#include "platform/machine/text.h"

namespace platform::tree_walk {
namespace {

// Entries of the root are at depth 1, so a folder found at depth 64 is still visited but not
// entered. Since a descriptor stays open per level, this also bounds how many a walk holds.
constexpr int kMaxDepth = 64;

std::vector<std::string> ListNames(int dir_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given; the duplicate takes that, and dir_fd stays usable
  // for the stats and opens that follow.
  const int fd = ::dup(dir_fd);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

// False when the visitor ended the walk.
bool WalkFolder(int dir_fd, const std::u16string& path, bool recursive, int depth,
                const std::function<bool(const Entry&)>& visit) {
  for (const std::string& name : ListNames(dir_fd)) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    Entry entry;
    entry.name = text::Utf8ToUtf16(name);
    entry.path = path + u"\\" + entry.name;
    entry.directory = S_ISDIR(st.st_mode);
    entry.regular = S_ISREG(st.st_mode);
    entry.parent_fd = dir_fd;
    if (!visit(entry)) return false;
    if (!entry.directory || !recursive || depth >= kMaxDepth) continue;
    const int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    const bool go_on = WalkFolder(child, entry.path, recursive, depth + 1, visit);
    ::close(child);
    if (!go_on) return false;
  }
  return true;
}

}  // namespace

int OpenForReading(const Entry& entry) {
  if (entry.parent_fd < 0) return -1;
  const std::string name = text::Utf16ToUtf8(entry.name);
  // O_NONBLOCK keeps the open from waiting on a FIFO that took the file's place; the fstat below
  // then refuses it.
  const int fd = ::openat(entry.parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool Walk(std::u16string_view root, bool recursive, const std::function<bool(const Entry&)>& visit) {
  const int fd = fs::Open(root, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  std::u16string path(root);
  while (path.size() > 3 && (path.back() == u'\\' || path.back() == u'/')) path.pop_back();
  WalkFolder(fd, path, recursive, 1, visit);
  ::close(fd);
  return true;
}

}  // namespace platform::tree_walk
