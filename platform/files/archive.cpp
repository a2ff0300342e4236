#include "platform/files/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files/archive_methods.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/name_fold.h"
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
// Holes are left by HoleWriter, not by the writer's own sparse flag, which
// writes a block of 4 KiB per call.
constexpr int kDiskFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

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

ExtractResult Damaged(std::string_view name, std::string_view why) {
  return {kDamagedEntry, "damaged entry \"" + std::string(name) + "\": " + std::string(why)};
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
  // A stored archive's data are written in the blocks read here: 256 KiB
  // takes a quarter of the calls 64 KiB does and still stays in the
  // processor's cache between the read, the CRC-32 and the write (1 MiB
  // does not, and is slower).
  std::vector<char> block = std::vector<char>(256 * 1024);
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

// Whether the n bytes at p are all zero: the first byte, then the rest
// against itself shifted by one.
bool AllZero(const char* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// Writes a file's blocks at their offsets in as few calls as they come,
// leaving every aligned 64 KiB window that holds only zeros as a hole: a
// disk image that is mostly empty takes on disk what it holds, and a file
// without such windows is written block by block as the reader gives them.
// A window split between two blocks is judged whole: its zero start is held
// back until its end is seen.
class HoleWriter {
 public:
  explicit HoleWriter(struct archive* writer) : writer_(writer) {}

  bool Put(const char* data, size_t size, int64_t offset) {
    if (offset != next_) {
      if (!FlushHeld()) return false;
      until_ = 0;
    }
    next_ = offset + static_cast<int64_t>(size);
    const int64_t end = next_;
    int64_t run = offset;  // the start of the bytes of this block not written yet
    for (int64_t at = offset; at < end;) {
      const int64_t window = at & ~(kHoleWindow - 1);
      const int64_t window_end = window + kHoleWindow;
      const int64_t piece_end = std::min(end, window_end);
      if (at >= until_ && AllZero(data + (at - offset), static_cast<size_t>(piece_end - at))) {
        // The window so far is zero: its bytes in this block are kept out
        // of the run, the ones before it held back.
        if (!Write(data, offset, run, std::max(run, window))) return false;
        run = piece_end;
        if (piece_end == window_end) {
          held_from_ = held_to_ = 0;  // a hole
        } else {
          if (held_to_ != at) held_from_ = at;
          held_to_ = piece_end;
        }
      } else {
        if (!FlushHeld()) return false;
        until_ = window_end;
      }
      at = piece_end;
    }
    return Write(data, offset, run, end);
  }

  // The zeros held back at the end of the file are written: a window the
  // file ends in is no hole.
  bool Finish() { return FlushHeld(); }

 private:
  static constexpr int64_t kHoleWindow = 64 * 1024;

  bool Write(const char* data, int64_t offset, int64_t from, int64_t to) {
    if (to <= from) return true;
    return archive_write_data_block(writer_, data + (from - offset), static_cast<size_t>(to - from), from) ==
           ARCHIVE_OK;
  }
  bool FlushHeld() {
    static const std::vector<char> zeros(kHoleWindow, 0);
    const int64_t from = held_from_;
    const int64_t to = held_to_;
    held_from_ = held_to_ = 0;
    return Write(zeros.data(), from, from, to);
  }

  struct archive* writer_;
  int64_t next_ = 0;
  int64_t until_ = 0;  // the end of the window whose data is being written
  int64_t held_from_ = 0;
  int64_t held_to_ = 0;  // zeros of the window at the end of the last block
};

// What one entry counts against the bound before its data: a block of the
// disk (what a folder, a link or an empty file takes).
uint64_t EntryCost(uint64_t size) { return std::max<uint64_t>(size, kEntryBytes); }

// The checks the header allows before anything is written: every name
// readable and safe, no two entries landing on one place as Windows names
// places, no entry that deletes, and the whole within the bound.
ExtractResult CheckHeader(const std::vector<HeaderEntry>& entries, uint64_t bound) {
  // Each path written, and each folder on the way, by its fold: its bytes
  // and the entry that put it there.
  struct Place {
    std::string path;
    std::string entry;
    bool folder = false;
  };
  std::map<std::string, Place> places;
  std::map<std::string, std::string> folded_folders;  // a folder's path -> its fold
  // A path's fold: its folder's (kept, so each is folded once) and its last part's.
  std::function<std::string(const std::string&)> fold_of = [&](const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return names::WindowsFold(path);
    const std::string parent = path.substr(0, slash);
    auto it = folded_folders.find(parent);
    if (it == folded_folders.end()) it = folded_folders.emplace(parent, fold_of(parent)).first;
    return it->second + "/" + names::WindowsFold(std::string_view(path).substr(slash + 1));
  };
  uint64_t counted = 0;
  for (size_t index = 0; index < entries.size(); ++index) {
    const HeaderEntry& entry = entries[index];
    if (!entry.name_readable) {
      return {kRefusedEntry,
              "refused entry " + std::to_string(index + 1) + " of the archive: its name cannot be read as UTF-8"};
    }
    const std::string& name = entry.name;
    const std::optional<std::string> path = SafeEntryPath(name);
    if (!path) return Refused(name, name.empty() ? "empty name" : "absolute or climbing name");
    if (entry.anti) return Refused(name, "an entry that deletes");
    // The folders on the way, then the entry itself.
    for (size_t slash = path->find('/');; slash = path->find('/', slash + 1)) {
      const bool last = slash == std::string::npos;
      const std::string here = last ? *path : path->substr(0, slash);
      const bool folder = !last || entry.directory;
      auto [it, made] = places.emplace(fold_of(here), Place{here, name, folder});
      if (!made && (it->second.path != here || !(folder && it->second.folder))) {
        return Refused(name, "it lands where \"" + it->second.entry + "\" was written (" +
                                 (it->second.path == here ? "the same name" : "names Windows takes for one") + ")");
      }
      if (last) break;
    }
    const uint64_t cost = EntryCost(entry.size);
    if (cost > bound - counted) return SizeLimit(bound, name);
    counted += cost;
  }
  return {};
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
  // The archive's own header: the names as packed, byte for byte (the
  // reader hands them out composed), and the CRC of every entry's data
  // (the reader checks none).
  const std::optional<std::vector<HeaderEntry>> header = HeaderEntries(archive_fd);
  if (!header) {
    struct archive_entry* first = nullptr;
    if (archive_read_next_header(reader.get(), &first) < ARCHIVE_WARN) {
      return ReadFailure(reader.get(), archive_fd, "cannot read the next entry");
    }
    return {kDamagedEntry, "damaged archive: its header cannot be read"};
  }
  if (const ExtractResult checked = CheckHeader(*header, max_unpacked_bytes); !checked.ok()) return checked;

  uint64_t written = 0;
  struct archive_entry* entry = nullptr;
  for (uint64_t index = 0;; ++index) {
    const int next = archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) {
      if (index != header->size()) return {kDamagedEntry, "damaged archive: fewer entries than its header lists"};
      break;
    }
    if (next < ARCHIVE_WARN) return ReadFailure(reader.get(), archive_fd, "cannot read the next entry");
    if (index >= header->size()) return {kDamagedEntry, "damaged archive: more entries than its header lists"};
    const HeaderEntry& listed = (*header)[index];
    const std::string& name = listed.name;
    const std::string path = *SafeEntryPath(name);

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink) {
      const std::optional<std::string> target = SafeEntryPath(hardlink);
      if (!target) return Refused(name, "hard link out of the folder");
      archive_entry_set_hardlink(entry, (root / *target).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !LinkStaysInside(path, target)) return Refused(name, "link out of the folder");
      // The reader took the link's text from the entry's data.
      if (listed.has_data && listed.crc_defined && libdeflate_crc32(0, target, std::strlen(target)) != listed.crc) {
        return Damaged(name, "its link text does not match the archive's CRC-32");
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return Refused(name, "device, FIFO or socket");
    }
    const bool data = type == AE_IFREG && !hardlink;
    const uint64_t size = listed.has_data ? listed.size : 0;
    if (data && archive_entry_size_is_set(entry) && static_cast<uint64_t>(archive_entry_size(entry)) != size) {
      return Damaged(name, "its size in the header is not the size the reader gives");
    }
    if (data && listed.has_data && !listed.folder_fits) {
      return Damaged(name, "the sizes of its folder's entries do not add up to what the folder unpacks to");
    }
    if (data && listed.has_data && !listed.crc_defined) {
      return Damaged(name, "the archive holds no CRC-32 of its data");
    }
    // Nothing unpacked is anyone's but the user's to change: at most
    // rwxr-xr-x, and no set-uid, set-gid or sticky bit. A folder stays open
    // to its owner, so that every link in it can be checked (and the folder
    // removed again) by the user who unpacked it.
    archive_entry_set_perm(entry, (archive_entry_perm(entry) & 0755) | (type == AE_IFDIR ? 0700 : 0));
    archive_entry_set_pathname(entry, (root / path).c_str());

    // The entry's block is counted before it is made, its data beyond the
    // block as it arrives, not as declared: a header can lie.
    if (kEntryBytes > max_unpacked_bytes - written) return SizeLimit(max_unpacked_bytes, name);
    written += kEntryBytes;
    // The disk writer reports a failed write (a full disk among others) as a
    // warning: whatever is not ARCHIVE_OK leaves a damaged file, so it fails.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return Failure(writer.get(), "cannot create " + name);
    }
    const void* block = nullptr;
    size_t got = 0;
    la_int64_t offset = 0;
    uint64_t arrived = 0;
    HoleWriter out(writer.get());
    for (;;) {
      const int r = archive_read_data_block(reader.get(), &block, &got, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return ReadFailure(reader.get(), archive_fd, "cannot unpack " + name);
      // The reader checks an entry's data against the archive's CRC-32 as
      // it hands out their end, and warns of a mismatch (the header's check
      // above makes sure every entry with data has one).
      if (r == ARCHIVE_WARN) {
        const char* said = archive_error_string(reader.get());
        return Damaged(name, std::string("its data do not match the archive's CRC-32 (") +
                                 (said ? said : "the reader gave no detail") + ")");
      }
      if (static_cast<uint64_t>(offset) != arrived) return Damaged(name, "its data do not come in order");
      const uint64_t beyond =
          arrived + got > kEntryBytes ? arrived + got - std::max<uint64_t>(arrived, kEntryBytes) : 0;
      if (beyond > max_unpacked_bytes - written) return SizeLimit(max_unpacked_bytes, name);
      written += beyond;
      arrived += got;
      if (!out.Put(static_cast<const char*>(block), got, offset)) return Failure(writer.get(), "cannot write " + name);
    }
    if (!out.Finish()) return Failure(writer.get(), "cannot write " + name);
    if (data && listed.has_data && arrived != size) {
      return Damaged(name,
                     "its data are " + std::to_string(arrived) + " bytes, the archive says " + std::to_string(size));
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
