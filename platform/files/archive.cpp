#include "platform/files/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files/archive_methods.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"
#include "platform/files/utf8_locale.h"

namespace platform::archive {
namespace {

using ReadHandle = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using WriteHandle = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

// Our own checks refuse "..", absolute names and escaping links before an
// entry reaches the disk writer; these flags make the writer refuse them
// too, and refuse to write through a link already on disk. The destination
// prefix is canonical, so the link check never trips over our own path.
// Runs of zero bytes are left as holes: a disk image that is mostly empty
// takes on disk only what it holds.
constexpr int kDiskFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                           ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SPARSE;

ExtractResult Failure(struct archive* a, std::string_view what) {
  int code = archive_errno(a);
  if (code == 0) code = -1;
  const char* text = archive_error_string(a);
  std::string message(what);
  if (text) message.append(": ").append(text);
  return {code, std::move(message)};
}

// A failure of the reader: an archive whose method the reader does not
// unpack is named for its method, not called damaged.
ExtractResult ReadFailure(struct archive* a, int archive_fd, std::string_view what) {
  if (const std::optional<std::string> method = UnreadableMethod(archive_fd)) {
    return {kUnsupportedMethod, "compression method not supported: " + *method};
  }
  return Failure(a, what);
}

ExtractResult SizeLimit(uint64_t bound, std::string_view name) {
  return {kSizeLimit, "unpacked size above the bound of " + std::to_string(bound) + " bytes at " + std::string(name)};
}

ExtractResult Refused(std::string_view name, std::string_view why) {
  return {kRefusedEntry, "refused entry \"" + std::string(name) + "\": " + std::string(why)};
}

std::vector<std::string_view> Parts(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::string Slashed(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Where `path` (absolute) leads, following every link on the way as the
// kernel would: a link is resolved before the part after it, so a ".."
// after a link climbs from the link's target. From the first part that does
// not exist (or follows a part that is no folder) on, the rest is taken as
// written; it may only go down, since a ".." after a missing part would
// climb from whatever comes to stand there later. Empty when the place
// cannot be proven: a ".." after a missing part, a part whose status cannot
// be read (a folder without search permission), a loop (more than 40 links).
std::optional<std::filesystem::path> Resolve(const std::filesystem::path& path) {
  const std::filesystem::path start = path.relative_path();
  std::vector<std::filesystem::path> todo(start.begin(), start.end());
  std::reverse(todo.begin(), todo.end());  // the next part at the back
  std::filesystem::path done = "/";
  int links = 0;
  while (!todo.empty()) {
    const std::filesystem::path part = todo.back();
    todo.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      done = done.parent_path();
      continue;
    }
    const std::filesystem::path next = done / part;
    struct stat st {};
    const bool found = ::lstat(next.c_str(), &st) == 0;
    if (!found && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    // Nothing below a part that is missing or is no folder exists now; what
    // is written below it stays below it only without a "..".
    if (!found || (!S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && !todo.empty())) {
      std::filesystem::path rest = next;
      for (auto it = todo.rbegin(); it != todo.rend(); ++it) {
        if (*it == "..") return std::nullopt;
        if (!it->empty() && *it != ".") rest /= *it;
      }
      return rest;
    }
    if (!S_ISLNK(st.st_mode)) {
      done = next;
      continue;
    }
    if (++links > 40) return std::nullopt;
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) done = "/";
    const std::filesystem::path relative = target.relative_path();
    std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
  }
  return done;
}

// Whether `path` resolves to `root` (canonical) or a place below it.
bool ResolvesBeneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::optional<std::filesystem::path> real = Resolve(path);
  if (!real) return false;
  auto r = root.begin();
  auto p = real->begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == real->end() || *p != *r) return false;
  }
  return true;
}

// Every symbolic link below `root` (never followed while walking) must
// resolve inside it; those that do not are removed, and the first of them
// is refused. A folder the walk cannot read could hide such a link: it
// fails the check too.
ExtractResult CheckLinksOnDisk(const std::filesystem::path& root) {
  std::error_code ec;
  std::vector<std::filesystem::path> out;
  std::optional<std::filesystem::path> unreadable;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::none, ec);
  if (ec) return {kBadDestination, "destination folder not readable: " + root.string()};
  // A failed step leaves the iterator at its end, so the error is looked at
  // before the end is: the walk must not take a folder it cannot enter for
  // the end of the tree.
  for (const std::filesystem::recursive_directory_iterator end; it != end;) {
    const std::filesystem::path path = it->path();
    const bool link = it->is_symlink(ec);
    if (!ec && link && !ResolvesBeneath(root, path)) out.push_back(path);
    if (!ec) it.increment(ec);
    if (ec) {
      unreadable = path;
      break;
    }
  }
  for (const auto& link : out) std::filesystem::remove(link, ec);
  if (!out.empty()) return Refused(out.front().lexically_relative(root).string(), "link chain out of the folder");
  if (unreadable) return Refused(unreadable->lexically_relative(root).string(), "cannot be checked for links");
  return {};
}

}  // namespace

std::optional<std::string> SafeEntryPath(std::string_view name) {
  const std::string path = Slashed(name);
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return std::nullopt;
  // "C:x" and "C:/x" name a drive; a colon elsewhere is an ordinary byte here.
  if (path.size() >= 2 && path[1] == ':') return std::nullopt;
  std::string out;
  for (std::string_view part : Parts(path)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool LinkStaysInside(std::string_view entry_path, std::string_view target) {
  const std::string link = Slashed(target);
  if (link.empty() || link.front() == '/' || (link.size() >= 2 && link[1] == ':')) return false;
  // The link resolves from its own folder: the entry's parts but the last.
  std::vector<std::string_view> where = Parts(entry_path);
  where.pop_back();
  for (std::string_view part : Parts(link)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (where.empty()) return false;
      where.pop_back();
    } else {
      where.push_back(part);
    }
  }
  return true;
}

namespace {

// The archive as libarchive reads it: the caller's descriptor, read with
// pread at an offset of our own, so that neither the descriptor's offset
// nor another reader of it (the MD5, an earlier attempt) matters.
struct Source {
  int fd = -1;
  la_int64_t offset = 0;
  la_int64_t size = 0;  // at the open; a seek from the end goes by it
  std::vector<char> block = std::vector<char>(64 * 1024);
};

la_ssize_t SourceRead(struct archive* a, void* data, const void** buffer) {
  auto* source = static_cast<Source*>(data);
  *buffer = source->block.data();
  for (;;) {
    const ssize_t n = ::pread(source->fd, source->block.data(), source->block.size(), source->offset);
    if (n >= 0) {
      source->offset += n;
      return n;
    }
    const int error = errno;
    if (error == EINTR) continue;
    archive_set_error(a, error, "cannot read the archive: %s", std::strerror(error));
    return -1;
  }
}

la_int64_t SourceSkip(struct archive*, void* data, la_int64_t request) {
  auto* source = static_cast<Source*>(data);
  // Never past the end: what is skipped there is read as missing.
  const la_int64_t left = source->size > source->offset ? source->size - source->offset : 0;
  const la_int64_t skipped = std::clamp<la_int64_t>(request, 0, left);
  source->offset += skipped;
  return skipped;
}

la_int64_t SourceSeek(struct archive* a, void* data, la_int64_t offset, int whence) {
  auto* source = static_cast<Source*>(data);
  const la_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? source->offset : source->size;
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
      __builtin_add_overflow(base, offset, &offset) || offset < 0) {
    archive_set_error(a, EINVAL, "seek out of the archive");
    return ARCHIVE_FATAL;
  }
  source->offset = offset;
  return offset;
}

ExtractResult ExtractEntries(int archive_fd, const std::filesystem::path& root, uint64_t max_unpacked_bytes) {
  struct stat st {};
  if (::fstat(archive_fd, &st) != 0) {
    const int error = errno;
    return {error, std::string("cannot look at the archive: ") + std::strerror(error)};
  }
  if (!S_ISREG(st.st_mode)) return {ENXIO, "the archive is not a regular file"};
  // Made before the reader, so that it outlives it.
  Source source;
  source.fd = archive_fd;
  source.size = st.st_size;
  ReadHandle reader(archive_read_new(), archive_read_free);
  WriteHandle writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return {-1, "out of memory"};
  archive_read_support_format_7zip(reader.get());
  archive_write_disk_set_options(writer.get(), kDiskFlags);
  archive_read_set_callback_data(reader.get(), &source);
  archive_read_set_read_callback(reader.get(), &SourceRead);
  archive_read_set_skip_callback(reader.get(), &SourceSkip);
  archive_read_set_seek_callback(reader.get(), &SourceSeek);
  if (archive_read_open1(reader.get()) != ARCHIVE_OK) {
    return ReadFailure(reader.get(), archive_fd, "cannot open the archive");
  }

  uint64_t written = 0;
  struct archive_entry* entry = nullptr;
  for (uint64_t index = 0;; ++index) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next < ARCHIVE_WARN) return ReadFailure(reader.get(), archive_fd, "cannot read the next entry");

    // The thread reads UTF-8 (Extract7z), so every name the archive's
    // UTF-16 can hold comes through; one that does not (a lone surrogate)
    // has no name to judge and is refused as such.
    const char* raw = archive_entry_pathname_utf8(entry);
    if (!raw) raw = archive_entry_pathname(entry);
    if (!raw) {
      const char* why = next == ARCHIVE_WARN ? archive_error_string(reader.get()) : nullptr;
      return {kRefusedEntry, "refused entry " + std::to_string(index + 1) +
                                 " of the archive: its name cannot be read as UTF-8" +
                                 (why ? std::string(" (") + why + ")" : std::string())};
    }
    const std::string name = raw;
    const std::optional<std::string> path = SafeEntryPath(name);
    if (!path) return Refused(name, name.empty() ? "empty name" : "absolute or climbing name");

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      const std::optional<std::string> target = SafeEntryPath(hardlink);
      if (!target) return Refused(name, "hard link out of the folder");
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !LinkStaysInside(*path, target)) return Refused(name, "link out of the folder");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Refused(name, "device, FIFO or socket");
    }
    // Only the permission bits: no set-uid, set-gid or sticky bit. A folder
    // stays open to its owner, so that every link in it can be checked (and
    // the folder removed again) by the user who unpacked it.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0777) | (type == AE_IFDIR ? 0700 : 0));
    archive_entry_set_pathname(entry, (root / *path).c_str());

    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    if (declared > 0 && static_cast<uint64_t>(declared) > max_unpacked_bytes - written) {
      return SizeLimit(max_unpacked_bytes, name);
    }
    // The disk writer reports a failed write (a full disk among others) as a
    // warning: whatever is not ARCHIVE_OK leaves a damaged file, so it fails.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return Failure(writer.get(), "cannot create " + name);
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return ReadFailure(reader.get(), archive_fd, "cannot unpack " + name);
      // Counted as it comes, not as declared: a header can lie.
      if (size > max_unpacked_bytes - written) return SizeLimit(max_unpacked_bytes, name);
      written += size;
      if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
        return Failure(writer.get(), "cannot write " + name);
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return Failure(writer.get(), "cannot finish " + name);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Failure(writer.get(), "cannot close the folder");
  return {};
}

}  // namespace

ExtractResult Extract7z(const std::filesystem::path& archive_path, const std::filesystem::path& destination,
                        uint64_t max_unpacked_bytes) {
  const UniqueFd fd(fs::host::OpenRegularFile(archive_path, O_RDONLY));
  if (!fd.valid()) {
    const int error = errno;
    return {error, "cannot open " + archive_path.string() + ": " + std::strerror(error)};
  }
  return Extract7z(fd.get(), destination, max_unpacked_bytes);
}

ExtractResult Extract7z(int archive_fd, const std::filesystem::path& destination, uint64_t max_unpacked_bytes) {
  std::error_code ec;
  fs::MakeFoldersTelling(destination);
  const std::filesystem::path root = std::filesystem::canonical(destination, ec);
  if (ec || !std::filesystem::is_directory(root)) {
    return {kBadDestination, "destination folder not usable: " + destination.string()};
  }
  ExtractResult result;
  {
    // libarchive converts the archive's UTF-16 names through the thread's
    // locale: this thread reads UTF-8 while it unpacks.
    const ScopedUtf8Locale utf8;
    result = ExtractEntries(archive_fd, root, max_unpacked_bytes);
  }
  // Each link's text was checked alone; a chain of links (or a hard link to
  // a link, which resolves from its new folder) can still lead out. What
  // counts is where every link on disk resolves once the writing ended, a
  // failed one too: no link that leads out stays behind.
  const ExtractResult links = CheckLinksOnDisk(root);
  return result.ok() ? links : result;
}

}  // namespace platform::archive
