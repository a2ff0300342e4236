#include "platform/files/folder_maker.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/access/who_may_change.h"
#include "platform/files/unique_fd.h"
#include "platform/machine/root_dir.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

void PrintFolderLine(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::atomic<FolderNotice> g_folder_notice{PrintFolderLine};

// Where the link `name` in the folder `dir` leads, for the line that names it.
std::string LinkText(int dir, const char* name) {
  char target[PATH_MAX];
  const ssize_t size = ::readlinkat(dir, name, target, sizeof target - 1);
  return size < 0 ? std::string("?") : std::string(target, static_cast<size_t>(size));
}

// Why the name `name` in `dir` (shown as `shown`) cannot be walked into, for
// an open that failed with `error`: a link (not followed when `nofollow`),
// what is no folder, or the system's reason. `last` when it is the folder
// asked for.
std::string WhyNotEntered(int dir, const char* name, const stdfs::path& shown, int error, bool nofollow, bool last) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      const std::string link = shown.string() + " is a link to " + LinkText(dir, name);
      if (nofollow) return link + ", which is not followed";
      struct stat to {};
      if (::fstatat(dir, name, &to, 0) != 0) return link + ": " + std::strerror(errno);
      return link + ", which is not a folder";
    }
    // The caller's line names the folder asked for; one on the way is named here.
    if (!S_ISDIR(st.st_mode)) return last ? std::string("it is not a folder") : shown.string() + " is not a folder";
  }
  return std::strerror(error);
}

// The mode a folder is made with and kept at: the caller's, without group
// or other write.
mode_t Kept(mode_t mode) { return mode & 07755; }

// Makes the folder `name` in `dir` with exactly `mode`; the made folder open
// in *made. False with errno set when it cannot be made (EEXIST: something
// stands there).
bool MakeOne(int dir, const char* name, mode_t mode, UniqueFd* made) {
  if (::mkdirat(dir, name, mode) != 0) return false;
  // The umask took what it would; the mode is set whole. Made here a moment
  // ago in a folder nobody else may change, by this process: its own. The
  // setgid bit a shared folder gives what is made in it stays, so that
  // what is made below keeps the shared folder's group.
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat made_st {};
  if (!fd.valid() || ::fstat(fd.get(), &made_st) != 0 || ::fchmod(fd.get(), mode | (made_st.st_mode & S_ISGID)) != 0) {
    return false;
  }
  *made = std::move(fd);
  return true;
}

// Opens the folder at the absolute `path` from /, making what is missing
// with `mode`. A link on the way is followed only when `follow` (the way to
// the root itself, which is judged whose it is before anything of it is
// used); elsewhere outside the root a link is never followed, whoever made
// it: where it leads is no folder anyone asked for. Empty, *out open, or
// why not.
std::string OpenOrMakeOutside(const stdfs::path& path, mode_t mode, bool follow, UniqueFd* out) {
  const int nofollow = follow ? 0 : O_NOFOLLOW;
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::strerror(errno);
  stdfs::path shown = "/";
  const stdfs::path rel = path.relative_path();
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const stdfs::path& part = *it;
    if (part.empty()) continue;
    shown /= part;
    const char* name = part.c_str();
    UniqueFd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && !MakeOne(dir.get(), name, mode, &next) && errno == EEXIST) {
      next = UniqueFd(::openat(dir.get(), name, O_PATH | O_DIRECTORY | nofollow | O_CLOEXEC));
    }
    if (!next.valid()) return WhyNotEntered(dir.get(), name, shown, errno, !follow, std::next(it) == rel.end());
    dir = std::move(next);
  }
  *out = std::move(dir);
  return {};
}

// The folder `name` in `dir`, open as `fd` (O_PATH), that the judgement
// found to be the run's own and writable by its group or others (`judged`),
// given its mode back; true when it was. Only the mode bits the judgement
// named change: an ACL, an owner or a group of someone else's stays a fault.
bool TakeBackMode(int fd, const char* name, int dir, const access::Answer& judged) {
  const bool wide =
      judged.fault == access::Answer::Fault::kGroupWrites || judged.fault == access::Answer::Fault::kOthersWrite;
  if (!wide || judged.owner != ::geteuid() || ::geteuid() == 0) return false;
  struct stat st {};
  UniqueFd own(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat again {};
  if (::fstat(fd, &st) != 0 || !own.valid() || ::fstat(own.get(), &again) != 0 || again.st_ino != st.st_ino ||
      again.st_dev != st.st_dev) {
    return false;
  }
  return ::fchmod(own.get(), Kept(again.st_mode)) == 0;
}

// Walks `rel` down from the root's folder open as `root_fd` (shown as
// `root`): no link followed, each folder judged for the run's user, the
// missing ones made with `mode`.
std::string WalkBelowRoot(UniqueFd dir, const stdfs::path& root, const stdfs::path& rel, mode_t mode) {
  const uid_t user = ::geteuid();
  stdfs::path shown = root;
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const stdfs::path& part = *it;
    if (part.empty() || part == ".") continue;
    shown /= part;
    const char* name = part.c_str();
    UniqueFd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && !MakeOne(dir.get(), name, mode, &next) && errno == EEXIST) {
      next = UniqueFd(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) return WhyNotEntered(dir.get(), name, shown, errno, true, std::next(it) == rel.end());
    // A folder on the way may be sticky (root's own /tmp-like folder): only
    // the owner of what is made in it may rename or remove that.
    const bool last = std::next(it) == rel.end();
    const access::Kind kind = last ? access::Kind::kFolder : access::Kind::kWayFolder;
    access::Answer answer = access::JudgeOpen(next.get(), user, kind);
    if (!answer && TakeBackMode(next.get(), name, dir.get(), answer))
      answer = access::JudgeOpen(next.get(), user, kind);
    if (!answer) return shown.string() + ": " + access::WhyNot(answer, shown.string(), access::Kind::kFolder);
    dir = std::move(next);
  }
  return {};
}

// The path without `.`, `..` or a trailing separator.
stdfs::path Normal(const stdfs::path& path) {
  stdfs::path normal = path.lexically_normal();
  return normal.has_filename() || !normal.has_relative_path() ? normal : normal.parent_path();
}

}  // namespace

std::string MakeFolders(const stdfs::path& folder, mode_t mode) {
  if (!folder.is_absolute()) return "its name is not an absolute path";
  // Walked relative to each folder, the maker could make folders past what a
  // path may name, which nothing could reach or remove by its name.
  if (folder.native().size() >= PATH_MAX) return "its name is longer than a path may be";
  mode = Kept(mode);
  const stdfs::path target = Normal(folder);
  const stdfs::path root = Normal(root::RootDir());
  const stdfs::path rel = target.lexically_relative(root);
  const bool below_root = root.is_absolute() && !rel.empty() && *rel.begin() != "..";
  UniqueFd dir;
  if (!below_root) return OpenOrMakeOutside(target, mode, false, &dir);
  if (std::string why = OpenOrMakeOutside(root, ::geteuid() == 0 ? 0755 : 0700, true, &dir); !why.empty()) return why;
  return WalkBelowRoot(std::move(dir), root, rel, mode);
}

std::string WhyRootMayNotWriteIn(const stdfs::path& folder, RootWrites use) {
  if (::geteuid() != 0) return {};
  if (!folder.is_absolute()) return "its name is not an absolute path";
  const stdfs::path target = Normal(folder);
  stdfs::path at = target;
  for (;;) {
    const access::Answer answer = access::JudgePath(at.c_str(), 0, access::Kind::kFolder);
    if (answer) return {};
    using Fault = access::Answer::Fault;
    // A folder others may write that is sticky (/tmp) is root's to write in
    // on a way of root's alone: only the owner of what is in it may rename or
    // remove that, and what the run finds there is judged by itself. The way
    // was judged; the folder itself is judged as one on the way. A folder
    // root keeps as its own is never such a folder itself, only made in one.
    const bool wide = answer.fault == Fault::kOthersWrite || answer.fault == Fault::kGroupWrites;
    if (wide && answer.last && (use == RootWrites::kFilesIn || at != target)) {
      const UniqueFd fd(::open(at.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid() && access::JudgeOpen(fd.get(), 0, access::Kind::kWayFolder)) return {};
    }
    // Not made yet: judged by the folder it would be made in.
    const bool missing = answer.fault == Fault::kCannotLookAt && answer.error == ENOENT;
    if (missing && at != at.root_path()) {
      at = at.parent_path();
      continue;
    }
    // A way that holds a file, or cannot be looked at, makes no folder of
    // root's at all: that is refused as such where the folder is made.
    if (use == RootWrites::kItsOwnFolder && !answer.OthersMayChange() && answer.fault != Fault::kLink) return {};
    return access::WhyNot(answer, at.string(), access::Kind::kFolder);
  }
}

FolderNotice SetFolderNotice(FolderNotice notice) {
  return g_folder_notice.exchange(notice ? notice : PrintFolderLine);
}

bool MakeFoldersTelling(const stdfs::path& folder, mode_t mode) {
  const std::string why = MakeFolders(folder, mode);
  if (why.empty()) return true;
  if (const FolderNotice notice = g_folder_notice.load())
    notice("the folder " + folder.string() + " is not made: " + why);
  return false;
}

}  // namespace platform::fs

namespace platform::root {

bool EnsureLayout() {
  static std::mutex mu;
  // Per root: whether every folder was made. A folder refused is told once,
  // not at every look for a special folder.
  static std::map<std::string, bool> done;
  const auto root = RootDir();
  std::lock_guard lock(mu);
  if (const auto found = done.find(root.string()); found != done.end()) return found->second;
  const std::filesystem::path c = root / "drive_c";
  const std::filesystem::path profile = c / "Users" / LoginUserName();
  bool ok = true;
  for (const auto& dir :
       {c / "Program Files", c / "Program Files (x86)", c / "ProgramData", c / "Windows" / "System32",
        profile / "AppData" / "Roaming", profile / "AppData" / "Local" / "Temp", profile / "Desktop",
        profile / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs",
        c / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs", c / "Users" / "Public" / "Desktop"}) {
    if (!fs::MakeFoldersTelling(dir)) ok = false;
  }
  // A root that is no folder (yet) is told by what needs it.
  std::error_code ec;
  if (ok || std::filesystem::is_directory(root, ec)) done[root.string()] = ok;
  return ok;
}

}  // namespace platform::root
