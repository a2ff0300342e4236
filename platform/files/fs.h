// The drive map: Windows-form paths of the emulated machine to host paths and
// back, like a Wine prefix. C: is <root>/drive_c, Z: is the host's "/", and
// further letters come from machine.json ("drives": {"D": {"path": ...}}; a
// relative path is taken below the root, a missing one is <root>/drive_d).
// Only this module turns a Windows path into something the host can open.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// Host folder of a drive letter (either case); nullopt for a drive the
// machine does not have.
std::optional<std::filesystem::path> DriveHostFolder(char16_t letter);
// The machine's drive letters in order, upper case, C and Z included.
std::vector<char16_t> DriveLetters();

// Host path of an absolute Windows path ("C:\x", "\\?\C:\x"); nullopt for
// relative, UNC and device paths and for unknown drives. ".." never climbs
// above the drive's root. A component that does not exist with the given
// case is matched without case against the folder's entries, as Windows
// would find it.
std::optional<std::filesystem::path> ToHostPath(std::u16string_view win_path);
// Windows form of a host path: below a drive's folder it is that drive (the
// deepest match wins), anything else is Z:. Relative host paths are taken
// from the current folder.
std::u16string ToWindowsPath(const std::filesystem::path& host_path);

// File operations on Windows paths. None follows a symbolic link in the last
// component; a path that does not map answers false or nullopt.
bool Exists(std::u16string_view win_path);
bool IsDirectory(std::u16string_view win_path);
bool IsRegularFile(std::u16string_view win_path);
bool IsSymlink(std::u16string_view win_path);
std::optional<uint64_t> FileSize(std::u16string_view win_path);
// Creates the folder and missing parents with the given mode, set whole
// (never the umask's), through the one maker (folder_maker.h: below the root
// no link followed, every folder judged); false, told to the folder notice,
// when a folder does not stand there then.
bool CreateDirectories(std::u16string_view win_path, mode_t mode = 0755);
// Removes a file, link or empty folder (a link itself, never its target).
bool Remove(std::u16string_view win_path);
// Removes a tree; links inside it are removed, never followed.
bool RemoveAll(std::u16string_view win_path);
bool Rename(std::u16string_view from, std::u16string_view to);
// open(2) on the mapped path with O_NOFOLLOW and O_CLOEXEC added; -1 (errno
// set) when the path does not map or the open fails. With O_DIRECTORY it
// opens a folder; without, only a regular file (OpenRegularFile below): a
// link, folder, FIFO, socket or device fails at once, never waited on.
int Open(std::u16string_view win_path, int flags, mode_t mode = 0644);
// Whole file into *out, refusing files larger than max_bytes. Only a regular
// file is read (a link is not followed); a FIFO, device or folder is a
// failure, found without blocking.
bool ReadFile(std::u16string_view win_path, std::string* out, uint64_t max_bytes = 64u << 20);
// Writes the file through a temporary sibling and a rename, so readers see
// the old or the new content, never a part. The temporary is
// "<name>.tmp<digits>", and its writer holds an exclusive flock(2) on it
// until the rename. A write first removes what interrupted writes of the
// same file left (RemoveWriteLeftovers).
bool WriteFileAtomic(std::u16string_view win_path, std::string_view data, mode_t mode = 0644);
// Removes the temporaries that writes of this file (WriteFileAtomic) left
// when they were killed before their rename: regular files named
// "<name>.tmp<digits>" beside it that no writer holds locked. A temporary
// that a live writer (of any process) holds stays, and so does anything
// else: other names, and links, folders or other kinds with such a name.
// False when the path does not map.
bool RemoveWriteLeftovers(std::u16string_view win_path);
// Names of a folder's entries (not "." and ".."); empty when not a folder.
std::vector<std::u16string> ListDirectory(std::u16string_view win_path);

// Files the product keeps (databases, journals, task and state files) must be
// regular files. What else may stand at such a path (a folder, a FIFO, a
// device, a link, dangling or not) is looked at without following the link
// and without blocking, and is set aside like a damaged file. What could
// not be looked at is never taken for odd: it is left where it is.
enum class EntryKind {
  kNone,         // nothing at the path (or a parent is no folder)
  kRegularFile,  // a regular file, not reached through a link
  kOther,        // a folder, FIFO, socket, device or link
  kUnknown,      // could not be looked at (no descriptor left, no search
                 // permission on the way, an I/O error): errno says why
};

// Opens the path only when it is a regular file: open(2) with O_NONBLOCK,
// O_NOFOLLOW, O_NOCTTY and O_CLOEXEC added, then fstat. A link, folder, FIFO
// (never waited on), socket or device is closed again and fails with errno
// ELOOP (a link), EISDIR (a folder) or ENXIO (anything else). O_NONBLOCK is
// cleared on the descriptor returned. -1 with errno set on failure.
int OpenRegularFile(std::u16string_view win_path, int flags, mode_t mode = 0644);
// What stands at the path, seen through an O_PATH|O_NOFOLLOW descriptor and
// fstat: no read permission needed, a FIFO is never opened. kUnknown
// leaves errno set to the reason.
EntryKind KindAt(std::u16string_view win_path);
// KindAt(win_path) == EntryKind::kRegularFile.
bool IsRegularFileNoFollow(std::u16string_view win_path);

// Moves what stands at file (whatever it is; a link is moved itself, never
// its target) and each of its companions that exists ("<file><companion>",
// e.g. a database's "-wal" and "-shm") to "<name><suffix>", one tag for all
// of them, so the set stays together for a look and the paths are free.
// A kept copy is never replaced: when a name is taken, ".1", ".2", ... is
// appended to the suffix (renameat2 RENAME_NOREPLACE; link and unlink where
// the file system lacks it). Returns the name file is kept under (the name
// it would have had when only companions stood there), or nullopt with
// errno set when something that stands there could not be moved.
std::optional<std::u16string> SetAside(std::u16string_view win_path, std::u16string_view suffix,
                                       std::initializer_list<std::u16string_view> companions = {});
// ".corrupt-<unix seconds>", the suffix of what is set aside as damaged.
std::u16string CorruptSuffix();
// SetAside of what stands at a name the run downloads to (an archive, the
// downloader's temporary file or index) under CorruptSuffix(), after
// removing, without following them, the copies earlier runs kept of the
// same name ("<name>.corrupt-<n>", "<name>.corrupt-<n>.<m>") that are no
// folder: a name set aside run after run keeps one copy, the latest, not
// one more on every run.
std::optional<std::u16string> SetAsideKeepingOne(std::u16string_view win_path);

// The longest host path of a database that SQLite opens: its paths, with
// the "-journal" suffix too, fit in 512 bytes.
inline constexpr size_t kMaxDatabasePathBytes = 512 - 8;

// A SQLite database and its companions (the rollback journal "-journal", the
// log "-wal" and its index "-shm") are one: SQLite can use none of them
// while one is no regular file. What is wrong is set aside (under the suffix
// given, all that goes in one call under one tag, SetAside) so that SQLite
// then meets regular files or nothing, keeping as much of the content as it
// can:
//  - the database itself not a regular file: it, with every companion;
//  - its -journal: the -journal alone (no regular file holds no pages to
//    roll back); the database keeps what it holds;
//  - its -wal: the -wal with the -shm (the log's index); the database keeps
//    what was folded into it;
//  - its -shm (and the -wal a regular file): the -shm, which SQLite makes
//    again from the log.
// Each of them that was no regular file, and what became of it.
inline constexpr const char* kDatabaseCompanions[] = {"-journal", "-wal", "-shm"};
template <typename Path>
struct OddDatabaseFile {
  Path odd;            // the database's path, or that of a companion
  Path kept;           // the name odd was kept under (or would have been)
  bool moved = false;  // whether everything that had to go went
  int error = 0;       // odd could not be looked at (an errno value): nothing
                       // was moved, and nothing may be concluded about it
};
// Empty when each is a regular file or missing. One entry with error set
// when one of them could not be looked at (then nothing was moved); else one
// entry for each that was no regular file (the database alone when it was
// one of them, since its companions went with it).
std::vector<OddDatabaseFile<std::u16string>> SetAsideOddDatabaseFiles(std::u16string_view win_path,
                                                                      std::u16string_view suffix);

// Told of what one of the layer's own stores (the firewall store and its
// lock, the kernel objects' lock files, the service records, the notice
// file) found at one of its files and set aside as no regular file: the
// path, the name it is kept under (or would have been) and whether the move
// worked. The default writes one line on standard error; a program with a
// log of its own sets one that logs it. Setting null restores the default;
// the previous one is returned.
using SetAsideNotice = void (*)(const std::filesystem::path& odd, const std::filesystem::path& kept, bool moved);
SetAsideNotice SetSetAsideNotice(SetAsideNotice notice);

// The same on host paths, for the layer's own stores (hives, firewall and
// service stores) that live in the root outside the drive map.
namespace host {
int OpenRegularFile(const std::filesystem::path& path, int flags, mode_t mode = 0644);
EntryKind KindAt(const std::filesystem::path& path);
bool IsRegularFileNoFollow(const std::filesystem::path& path);
std::optional<std::filesystem::path> SetAside(const std::filesystem::path& file, std::string_view suffix,
                                              std::initializer_list<std::string_view> companions = {});
// SetAside of a database with its companions under the names SQLite pairs
// with the kept copy: the database as "<file><tag>", each companion as
// "<file><tag><companion>" (its "-journal" is the kept copy's journal,
// which SQLite plays when the copy is opened).
std::optional<std::filesystem::path> SetAsideAsDatabase(const std::filesystem::path& file, std::string_view suffix,
                                                        std::initializer_list<std::string_view> companions);
std::string CorruptSuffix();
// SetAside of what stands at file, under CorruptSuffix(), told to the
// set-aside notice (SetSetAsideNotice).
std::optional<std::filesystem::path> SetAsideTelling(const std::filesystem::path& file);
std::vector<OddDatabaseFile<std::filesystem::path>> SetAsideOddDatabaseFiles(const std::filesystem::path& file,
                                                                             std::string_view suffix);
// A file from outside the root that the product only reads (the user's own
// configuration files, the deployment's settings and CA bundle): links are
// followed, as such files are often links (dot files into a repository of
// them, a bundle into the system's store), but only a regular file is read,
// and a FIFO or a device is opened without blocking, seen by fstat and
// refused. Never written or set aside. Empty when the whole file, of at most
// max_bytes, is in *out; else one phrase saying why not ("cannot open it:
// ...", "it is not a regular file", "it is larger than N bytes", ...).
std::string ReadOutsideFile(const std::filesystem::path& path, uint64_t max_bytes, std::string* out);
// ReadOutsideFile of at most max_bytes; false when it could not be read.
bool ReadUserFile(const std::filesystem::path& path, std::string* out, uint64_t max_bytes = 1u << 20);
// WriteFileAtomic on a host path of the root. With replace false the file is
// put in place only when nothing stands at its name (false, errno EEXIST,
// when something does), so a record is made once.
bool WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644, bool replace = true);
// What keeps a folder from standing at the path, looked at without making
// anything: empty when a folder stands there (a link to one included) or
// nothing does and the nearest name above that stands is a folder; else,
// for that name ("it" for the path itself), where a link there leads ("it
// is a link to /x: No such file or directory", "/a/b is a link to /x,
// which is not a folder"), or that it is no folder ("it is not a folder").
std::string FolderInTheWay(const std::filesystem::path& folder);
}  // namespace host

}  // namespace platform::fs
