#include "platform/files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/files/folder_maker.h"
#include "platform/files/lock_file.h"
#include "platform/files/winpath.h"
#include "platform/machine/machine.h"
#include "platform/machine/root_dir.h"
#include "platform/machine/text.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

void PrintSetAside(const stdfs::path& odd, const stdfs::path& kept, bool moved) {
  std::fprintf(stderr, "%s is not a regular file; %s %s\n", odd.c_str(), moved ? "kept as" : "could not be kept as",
               kept.c_str());
}
std::atomic<SetAsideNotice> g_set_aside_notice{PrintSetAside};

void TellSetAside(const stdfs::path& odd, const stdfs::path& kept, bool moved) {
  if (const SetAsideNotice notice = g_set_aside_notice.load()) notice(odd, kept, moved);
}

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Finds an entry of dir whose name equals name without case.
std::optional<std::string> FindCaseless(const stdfs::path& dir, const std::string& name) {
  DIR* d = opendir(dir.c_str());
  if (!d) return std::nullopt;
  const std::u16string wanted = text::Utf8ToUtf16(name);
  std::optional<std::string> found;
  while (dirent* e = readdir(d)) {
    if (text::EqualsIgnoreCase(text::Utf8ToUtf16(e->d_name), wanted)) {
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  return found;
}

std::optional<struct stat> LStat(std::u16string_view win_path) {
  auto host = ToHostPath(win_path);
  if (!host) return std::nullopt;
  struct stat st {};
  if (lstat(host->c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Moves from to to, never replacing what is at to; 0 or an errno value.
int MoveNoReplace(const stdfs::path& from, const stdfs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: a second name made with link(2)
  // (which fails on a name that is taken and never follows a link), then
  // the first name removed. A folder cannot be linked; for one the name is
  // looked at first.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return error;
  }
  return 0;
}

// Whether something stands at p: 1 yes, 0 no, -1 the name cannot be used at
// all (too long, a folder on the way that is not one or cannot be searched),
// with errno telling why.
int Taken(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

constexpr unsigned kMaxTags = 10000;

std::string Tag(std::string_view suffix, unsigned n) {
  std::string tag(suffix);
  if (n > 0) tag += "." + std::to_string(n);
  return tag;
}

// What a set-aside did: the tag chosen and, for each name, the name it was
// kept under (empty where nothing stood).
struct MovedSet {
  std::string tag;
  std::vector<stdfs::path> kept;
};

// What stands at `from`, to be kept as "<base><tag><after>".
struct Keep {
  stdfs::path from;
  std::string base, after;
  stdfs::path As(const std::string& tag) const { return base + tag + after; }
};

// Moves each of keeps that stands there to its kept name, one tag for all:
// the first whose names are all free, so the set is kept together. nullopt,
// errno set, when one could not be moved.
std::optional<MovedSet> SetAsideKeeping(const std::vector<Keep>& keeps, std::string_view suffix) {
  // A name that cannot be used ends the search: every other tag would only
  // make it longer.
  unsigned n = 0;
  for (; n < kMaxTags; ++n) {
    const std::string tag = Tag(suffix, n);
    bool free = true;
    for (const Keep& keep : keeps) {
      const int taken = Taken(keep.As(tag));
      if (taken < 0) return std::nullopt;
      if (taken > 0) {
        free = false;
        break;
      }
    }
    if (free) break;
  }
  if (n == kMaxTags) {
    errno = EEXIST;
    return std::nullopt;
  }
  MovedSet moved{Tag(suffix, n), std::vector<stdfs::path>(keeps.size())};
  for (size_t i = 0; i < keeps.size(); ++i) {
    const Keep& keep = keeps[i];
    // A name taken since it was looked at moves on to the next free tag.
    int error = EEXIST;
    unsigned m = n;
    for (; m < kMaxTags; ++m) {
      error = MoveNoReplace(keep.from, keep.As(Tag(suffix, m)));
      if (error != EEXIST) break;
    }
    if (error == ENOENT) continue;  // nothing stands there
    if (error != 0) {
      errno = error;
      return std::nullopt;
    }
    moved.kept[i] = keep.As(Tag(suffix, m));
  }
  return moved;
}

// Moves each of names that stands there to "<name><tag>" (SetAsideKeeping).
std::optional<MovedSet> SetAsideNames(const std::vector<stdfs::path>& names, std::string_view suffix) {
  std::vector<Keep> keeps;
  for (const stdfs::path& name : names) keeps.push_back({name, name.string(), ""});
  return SetAsideKeeping(keeps, suffix);
}

std::optional<stdfs::path> SetAsideSet(const stdfs::path& file, std::string_view suffix,
                                       const std::vector<std::string>& companions) {
  std::vector<stdfs::path> names;
  for (const std::string& companion : companions) names.emplace_back(file.string() + companion);
  names.push_back(file);  // last: its journals never outlive it beside a fresh file
  const std::optional<MovedSet> moved = SetAsideNames(names, suffix);
  if (!moved) return std::nullopt;
  return moved->kept.back().empty() ? stdfs::path(file.string() + moved->tag) : moved->kept.back();
}

// A write's temporary file is "<name>.tmp<digits>" beside its target, and
// its writer holds an exclusive flock(2) on it from its creation to the
// rename. The kernel lets the lock go when the writer dies, so a temporary
// that nobody holds is what an interrupted write left.
constexpr std::string_view kTemporaryMark = ".tmp";

bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() + kTemporaryMark.size() || !entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kTemporaryMark)) return false;
  entry.remove_prefix(kTemporaryMark.size());
  return std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Takes the writer's lock on a temporary it has just made. False when the
// file is no longer the writer's: a cleaner (RemoveLeftoversOf) took the
// lock first, or already removed the name; the writer then takes another.
// A file system without flock leaves it unlocked: no cleaner can lock it
// there either, so none removes it.
bool LockAsWriter(int fd) {
  if (!TryFileLock(fd, LOCK_EX)) return errno != EWOULDBLOCK;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Removes the temporaries of earlier writes of `file` that no writer holds.
// Everything happens relative to the folder, opened once: an entry is
// looked at without following a link, only a regular file is opened, and
// the name is removed only while it still is the file whose lock was taken.
// A link, folder or anything else with such a name stays, and so does a
// file that cannot be opened or locked.
void RemoveLeftoversOf(const stdfs::path& file) {
  const std::string name = file.filename().string();
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  std::vector<std::string> leftovers;
  while (const dirent* e = ::readdir(d)) {
    if (IsTemporaryOf(e->d_name, name)) leftovers.emplace_back(e->d_name);
  }
  for (const std::string& entry : leftovers) {
    struct stat seen {};
    if (::fstatat(dir, entry.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) continue;
    const int fd = ::openat(dir, entry.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == seen.st_ino &&
        opened.st_dev == seen.st_dev && TryFileLock(fd, LOCK_EX)) {
      // The writer may have renamed it to its target after the open: then
      // the name is gone, or (the target being written again) another's.
      struct stat now {};
      if (::fstatat(dir, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == opened.st_ino &&
          now.st_dev == opened.st_dev) {
        ::unlinkat(dir, entry.c_str(), 0);
      }
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

namespace host {

int OpenRegularFile(const stdfs::path& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    ::close(fd);
    errno = error;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  return fd;
}

EntryKind KindAt(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  // Nothing can stand at a name too long to be one. Any other failure
  // (no descriptor left, no search permission, no memory, an I/O error)
  // says nothing of what stands there: only fstat can show it odd.
  if (fd < 0) {
    return errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG ? EntryKind::kNone : EntryKind::kUnknown;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return EntryKind::kUnknown;
  }
  ::close(fd);
  return S_ISREG(st.st_mode) ? EntryKind::kRegularFile : EntryKind::kOther;
}

bool IsRegularFileNoFollow(const stdfs::path& path) { return KindAt(path) == EntryKind::kRegularFile; }

std::optional<stdfs::path> SetAside(const stdfs::path& file, std::string_view suffix,
                                    std::initializer_list<std::string_view> companions) {
  return SetAsideSet(file, suffix, std::vector<std::string>(companions.begin(), companions.end()));
}

std::optional<stdfs::path> SetAsideAsDatabase(const stdfs::path& file, std::string_view suffix,
                                              std::initializer_list<std::string_view> companions) {
  std::vector<Keep> keeps;
  for (const std::string_view companion : companions) {
    keeps.push_back({file.string() + std::string(companion), file.string(), std::string(companion)});
  }
  keeps.push_back({file, file.string(), ""});  // last: its journals never outlive it beside a fresh file
  const std::optional<MovedSet> moved = SetAsideKeeping(keeps, suffix);
  if (!moved) return std::nullopt;
  return moved->kept.back().empty() ? stdfs::path(file.string() + moved->tag) : moved->kept.back();
}

std::vector<OddDatabaseFile<stdfs::path>> SetAsideOddDatabaseFiles(const stdfs::path& file, std::string_view suffix) {
  const stdfs::path journal = file.string() + "-journal";
  const stdfs::path wal = file.string() + "-wal";
  const stdfs::path shm = file.string() + "-shm";
  // What could not be looked at stays where it is, and so does the rest:
  // the database's open fails with that reason instead.
  std::vector<stdfs::path> odd;
  for (const stdfs::path& p : {file, journal, wal, shm}) {
    const EntryKind kind = KindAt(p);
    if (kind == EntryKind::kUnknown) return {{p, p, false, errno}};
    if (kind == EntryKind::kOther) odd.push_back(p);
  }
  if (odd.empty()) return {};
  const auto is_odd = [&](const stdfs::path& p) { return std::find(odd.begin(), odd.end(), p) != odd.end(); };
  // What goes, under one tag: the database with every companion (itself
  // last: its companions never outlive it beside a fresh file); else each
  // odd companion, a log with its index.
  std::vector<stdfs::path> names;
  if (is_odd(file)) {
    odd = {file};
    names = {journal, wal, shm, file};
  } else {
    if (is_odd(journal)) names.push_back(journal);
    if (is_odd(wal) || is_odd(shm)) names.push_back(shm);
    if (is_odd(wal)) names.push_back(wal);
  }
  const std::optional<MovedSet> moved = SetAsideNames(names, suffix);
  std::vector<OddDatabaseFile<stdfs::path>> result;
  for (const stdfs::path& p : odd) {
    OddDatabaseFile<stdfs::path> entry{p, stdfs::path(p.string() + std::string(suffix)), moved.has_value()};
    if (moved) {
      const size_t at = static_cast<size_t>(std::find(names.begin(), names.end(), p) - names.begin());
      entry.kept = moved->kept[at].empty() ? stdfs::path(p.string() + moved->tag) : moved->kept[at];
    }
    result.push_back(std::move(entry));
  }
  return result;
}

std::optional<stdfs::path> SetAsideTelling(const stdfs::path& file) {
  const std::string suffix = CorruptSuffix();
  const std::optional<stdfs::path> kept = SetAside(file, suffix);
  const int error = errno;
  TellSetAside(file, kept.value_or(stdfs::path(file.string() + suffix)), kept.has_value());
  errno = error;
  return kept;
}

std::string CorruptSuffix() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ".corrupt-" + std::to_string(seconds);
}

}  // namespace host

SetAsideNotice SetSetAsideNotice(SetAsideNotice notice) {
  return g_set_aside_notice.exchange(notice ? notice : PrintSetAside);
}

int OpenRegularFile(std::u16string_view win_path, int flags, mode_t mode) {
  auto host = ToHostPath(win_path);
  if (!host) {
    errno = ENOENT;
    return -1;
  }
  return host::OpenRegularFile(*host, flags, mode);
}

EntryKind KindAt(std::u16string_view win_path) {
  auto host = ToHostPath(win_path);
  return host ? host::KindAt(*host) : EntryKind::kNone;
}

bool IsRegularFileNoFollow(std::u16string_view win_path) { return KindAt(win_path) == EntryKind::kRegularFile; }

std::optional<std::u16string> SetAsideKeepingOne(std::u16string_view win_path) {
  const auto host = ToHostPath(win_path);
  if (!host) {
    errno = ENOENT;
    return std::nullopt;
  }
  const std::string prefix = host->filename().string() + ".corrupt-";
  if (DIR* dir = ::opendir(host->parent_path().c_str())) {
    std::vector<std::string> earlier;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (!name.starts_with(prefix) || name.size() == prefix.size()) continue;
      const std::string_view tag = name.substr(prefix.size());
      if (std::all_of(tag.begin(), tag.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
        earlier.emplace_back(name);
      }
    }
    // Removed by name: a link goes itself, a folder (EISDIR) stays.
    for (const std::string& name : earlier) ::unlinkat(::dirfd(dir), name.c_str(), 0);
    ::closedir(dir);
  }
  return SetAside(win_path, CorruptSuffix());
}

std::optional<std::u16string> SetAside(std::u16string_view win_path, std::u16string_view suffix,
                                       std::initializer_list<std::u16string_view> companions) {
  auto host = ToHostPath(win_path);
  if (!host) {
    errno = ENOENT;
    return std::nullopt;
  }
  std::vector<std::string> narrow;
  for (const std::u16string_view c : companions) narrow.push_back(text::Utf16ToUtf8(c));
  const std::optional<stdfs::path> kept = SetAsideSet(*host, text::Utf16ToUtf8(suffix), narrow);
  if (!kept) return std::nullopt;
  // The tag chosen ("<suffix>" or "<suffix>.<n>") after the file's own name.
  return std::u16string(win_path) + text::Utf8ToUtf16(kept->string().substr(host->string().size()));
}

std::u16string CorruptSuffix() { return text::Utf8ToUtf16(host::CorruptSuffix()); }

std::vector<OddDatabaseFile<std::u16string>> SetAsideOddDatabaseFiles(std::u16string_view win_path,
                                                                      std::u16string_view suffix) {
  auto host = ToHostPath(win_path);
  if (!host) return {};
  // Windows forms: the file's own path with what the host path has after it.
  const auto windows = [&](const stdfs::path& p) {
    return std::u16string(win_path) + text::Utf8ToUtf16(p.string().substr(host->string().size()));
  };
  std::vector<OddDatabaseFile<std::u16string>> found;
  for (const auto& odd : host::SetAsideOddDatabaseFiles(*host, text::Utf16ToUtf8(suffix))) {
    found.push_back({windows(odd.odd), windows(odd.kept), odd.moved, odd.error});
  }
  return found;
}

std::optional<stdfs::path> DriveHostFolder(char16_t letter) {
  letter = Upper(letter);
  if (letter < u'A' || letter > u'Z') return std::nullopt;
  if (letter == u'C') return root::RootDir() / "drive_c";
  if (letter == u'Z') return stdfs::path("/");
  const auto facts = machine::Facts();
  const auto drives = facts.find("drives");
  if (drives == facts.end() || !drives->is_object()) return std::nullopt;
  for (const auto& [key, value] : drives->items()) {
    if (key.size() != 1 || Upper(static_cast<char16_t>(key[0])) != letter) continue;
    std::string path;
    if (value.is_object() && value.contains("path") && value["path"].is_string()) {
      path = value["path"].get<std::string>();
    }
    if (path.empty()) {
      return root::RootDir() / (std::string("drive_") + static_cast<char>(letter + 32));
    }
    stdfs::path p(path);
    return p.is_absolute() ? p : root::RootDir() / p;
  }
  return std::nullopt;
}

std::vector<char16_t> DriveLetters() {
  std::vector<char16_t> out{u'C', u'Z'};
  const auto facts = machine::Facts();
  const auto drives = facts.find("drives");
  if (drives != facts.end() && drives->is_object()) {
    for (const auto& [key, value] : drives->items()) {
      if (key.size() != 1) continue;
      const char16_t l = Upper(static_cast<char16_t>(key[0]));
      if (l >= u'A' && l <= u'Z' && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<stdfs::path> ToHostPath(std::u16string_view win_path) {
  std::u16string p = winpath::StripDevicePrefix(win_path);
  if (winpath::Classify(p) != winpath::Kind::kAbsolute) return std::nullopt;
  auto drive = DriveHostFolder(p[0]);
  if (!drive) return std::nullopt;
  stdfs::path host = *drive;
  const std::u16string normal = winpath::Normalize(p);
  for (const auto& component : winpath::Components(normal)) {
    const std::string name = text::Utf16ToUtf8(component);
    if (name.find('\0') != std::string::npos) return std::nullopt;
    stdfs::path next = host / name;
    struct stat st {};
    if (lstat(next.c_str(), &st) != 0 && errno == ENOENT) {
      if (auto real = FindCaseless(host, name)) next = host / *real;
    }
    host = std::move(next);
  }
  if (winpath::IsSeparator(normal.back()) && normal.size() > 3) host /= "";
  return host;
}

std::u16string ToWindowsPath(const stdfs::path& host_path) {
  std::error_code ec;
  stdfs::path abs = host_path.is_absolute() ? host_path : stdfs::absolute(host_path, ec);
  abs = abs.lexically_normal();
  char16_t best_letter = u'Z';
  stdfs::path best_folder("/");
  size_t best_len = 0;
  for (char16_t letter : DriveLetters()) {
    if (letter == u'Z') continue;
    auto folder = DriveHostFolder(letter);
    if (!folder) continue;
    const stdfs::path f = folder->lexically_normal();
    auto [fi, ai] = std::mismatch(f.begin(), f.end(), abs.begin(), abs.end());
    // A trailing empty element of f ("dir/") counts as matched.
    if (fi != f.end() && !(std::next(fi) == f.end() && fi->empty())) continue;
    const size_t len = f.native().size();
    if (len > best_len) {
      best_len = len;
      best_letter = letter;
      best_folder = f;
    }
  }
  const stdfs::path rel = abs.lexically_relative(best_folder);
  std::u16string out;
  out.push_back(best_letter);
  out += u":\\";
  if (rel != ".") {
    for (const auto& part : rel) {
      if (part.empty()) continue;
      if (out.back() != u'\\') out.push_back(u'\\');
      out += text::Utf8ToUtf16(part.string());
    }
  }
  return out;
}

bool Exists(std::u16string_view p) { return LStat(p).has_value(); }

bool IsDirectory(std::u16string_view p) {
  auto st = LStat(p);
  return st && S_ISDIR(st->st_mode);
}

bool IsRegularFile(std::u16string_view p) {
  auto st = LStat(p);
  return st && S_ISREG(st->st_mode);
}

bool IsSymlink(std::u16string_view p) {
  auto st = LStat(p);
  return st && S_ISLNK(st->st_mode);
}

std::optional<uint64_t> FileSize(std::u16string_view p) {
  auto st = LStat(p);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st->st_size);
}

bool CreateDirectories(std::u16string_view win_path, mode_t mode) {
  auto host = ToHostPath(win_path);
  return host && MakeFoldersTelling(*host, mode);
}

bool Remove(std::u16string_view win_path) {
  auto host = ToHostPath(win_path);
  if (!host) return false;
  std::error_code ec;
  return stdfs::remove(*host, ec) && !ec;
}

bool RemoveAll(std::u16string_view win_path) {
  auto host = ToHostPath(win_path);
  if (!host) return false;
  std::error_code ec;
  stdfs::remove_all(*host, ec);  // removes links, never what they point at
  return !ec;
}

bool Rename(std::u16string_view from, std::u16string_view to) {
  auto a = ToHostPath(from);
  auto b = ToHostPath(to);
  if (!a || !b) return false;
  return ::rename(a->c_str(), b->c_str()) == 0;
}

int Open(std::u16string_view win_path, int flags, mode_t mode) {
  auto host = ToHostPath(win_path);
  if (!host) {
    errno = ENOENT;
    return -1;
  }
  // A folder only when one is asked for; anything else only as a regular
  // file, looked at without blocking: a FIFO where a file of the root
  // belongs would hold a reader (or a writer) for as long as nobody opens
  // its other end.
  if ((flags & O_DIRECTORY) != 0) return ::open(host->c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  return host::OpenRegularFile(*host, flags, mode);
}

namespace {

// Reads what fd holds, up to max_bytes, and closes it.
bool ReadWholeAndClose(int fd, std::string* out, uint64_t max_bytes) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return false;
  }
  std::string data;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      ok = false;
      break;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) *out = std::move(data);
  return ok;
}

}  // namespace

bool ReadFile(std::u16string_view win_path, std::string* out, uint64_t max_bytes) {
  // Only a regular file is read: opening a FIFO would wait for a writer
  // that may never come.
  const int fd = OpenRegularFile(win_path, O_RDONLY);
  if (fd < 0) return false;
  return ReadWholeAndClose(fd, out, max_bytes);
}

std::string host::ReadOutsideFile(const stdfs::path& path, uint64_t max_bytes, std::string* out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::string("cannot open it: ") + std::strerror(errno);
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0) {
    error = std::string("cannot read its status: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    error = "it is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    error = "it is larger than " + std::to_string(max_bytes) + " bytes";
  } else {
    // The file may grow while it is read: read at most one byte past the
    // limit to notice that. The buffer starts at the size the file has and
    // grows only when it grows.
    const size_t limit = static_cast<size_t>(max_bytes) + 1;
    std::string text(std::min(static_cast<size_t>(st.st_size) + 1, limit), '\0');
    size_t used = 0;
    while (true) {
      if (used == text.size()) {
        if (text.size() >= limit) break;
        text.resize(std::min(text.size() * 2, limit));
      }
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      used += static_cast<size_t>(n);
    }
    text.resize(used);
    if (error.empty() && used > max_bytes) error = "it is larger than " + std::to_string(max_bytes) + " bytes";
    if (error.empty()) *out = std::move(text);
  }
  ::close(fd);
  return error;
}

bool host::ReadUserFile(const stdfs::path& path, std::string* out, uint64_t max_bytes) {
  return ReadOutsideFile(path, max_bytes, out).empty();
}

bool host::WriteFileAtomic(const stdfs::path& path, std::string_view data, mode_t mode, bool replace) {
  RemoveLeftoversOf(path);
  std::random_device rd;
  stdfs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = path.string() + std::string(kTemporaryMark) + std::to_string(rd());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    if (!LockAsWriter(fd)) {
      // A cleaner has it, and removes it.
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  // Renamed while the lock is held, so no cleaner takes the finished file.
  int error = 0;
  if (ok) {
    if (replace) {
      if (::rename(tmp.c_str(), path.c_str()) != 0) error = errno;
    } else {
      error = MoveNoReplace(tmp, path);
    }
    ok = error == 0;
  }
  if (!ok) ::unlink(tmp.c_str());
  if (::close(fd) != 0) ok = false;
  if (error != 0) errno = error;
  return ok;
}

std::string host::FolderInTheWay(const stdfs::path& folder) {
  // The folder's own name, or the nearest name above it that stands.
  stdfs::path at = folder;
  struct stat st {};
  bool found = ::lstat(at.c_str(), &st) == 0;
  while (!found && (errno == ENOENT || errno == ENOTDIR) && at.has_relative_path()) {
    at = at.parent_path();
    found = ::lstat(at.c_str(), &st) == 0;
  }
  if (!found || S_ISDIR(st.st_mode)) return {};
  const std::string name = at == folder ? std::string("it") : at.string();
  if (!S_ISLNK(st.st_mode)) return name + " is not a folder";
  std::error_code ec;
  const std::string link = name + " is a link to " + stdfs::read_symlink(at, ec).string();
  if (::stat(at.c_str(), &st) != 0) return link + ": " + std::strerror(errno);
  return S_ISDIR(st.st_mode) ? std::string() : link + ", which is not a folder";
}

bool WriteFileAtomic(std::u16string_view win_path, std::string_view data, mode_t mode) {
  auto host = ToHostPath(win_path);
  if (!host) return false;
  return host::WriteFileAtomic(*host, data, mode);
}

bool RemoveWriteLeftovers(std::u16string_view win_path) {
  auto host = ToHostPath(win_path);
  if (!host) return false;
  RemoveLeftoversOf(*host);
  return true;
}

std::vector<std::u16string> ListDirectory(std::u16string_view win_path) {
  std::vector<std::u16string> out;
  auto host = ToHostPath(win_path);
  if (!host) return out;
  DIR* d = opendir(host->c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    out.push_back(text::Utf8ToUtf16(n));
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform::fs
