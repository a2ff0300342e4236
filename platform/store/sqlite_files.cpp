#include "platform/store/sqlite_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/files/fs.h"
#include "platform/files/unique_fd.h"

namespace platform::sqlite_files {

bool IsCompanion(std::string_view name) {
  return name.ends_with("-journal") || name.ends_with("-wal") || name.ends_with("-shm");
}

int OpenFile(const char* path, int flags, int mode) noexcept {
  const std::string_view name(path);
  if (name == "/dev/urandom" || name == "/dev/null") return ::open(path, flags, static_cast<mode_t>(mode));
  const bool companion = IsCompanion(name);
  // A companion is made its owner's alone from its first moment: SQLite
  // asks for the database's mode, which lets every user open it.
  const mode_t asked = static_cast<mode_t>(mode);
  int fd = -1;
  try {
    fd = fs::host::OpenRegularFile(path, flags, companion ? asked & kCompanionMode : asked);
  } catch (...) {
    // The path could not be copied; SQLite must not meet an exception.
    errno = ENOMEM;
    return -1;
  }
  // One found open to others (left by an older program) is made its
  // owner's alone before SQLite uses it.
  struct stat st {};
  if (fd >= 0 && companion && ::fstat(fd, &st) == 0 && (st.st_mode & ~kCompanionMode & 0777) != 0 &&
      (st.st_uid == ::geteuid() || ::geteuid() == 0)) {
    ::fchmod(fd, st.st_mode & kCompanionMode);
  }
  return fd;
}

int ChmodCompanion(int fd, mode_t mode) noexcept { return ::fchmod(fd, mode & kCompanionMode); }

int OpenFolderOf(const char* file, int* fd) noexcept {
  *fd = -1;
  const char* slash = std::strrchr(file, '/');
  char folder[PATH_MAX];
  if (slash == nullptr) {
    std::strcpy(folder, ".");
  } else {
    // "/name" lies in "/".
    const size_t length = slash == file ? 1 : static_cast<size_t>(slash - file);
    if (length >= sizeof folder) return SQLITE_CANTOPEN;
    std::memcpy(folder, file, length);
    folder[length] = '\0';
  }
  *fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return *fd >= 0 ? SQLITE_OK : SQLITE_CANTOPEN;
}

namespace {

// A file opened by SQLite's own file layer (the default one) as the main
// database, read-only: it shares what SQLite knows of the file in this
// process (its locks, its descriptors), and its close keeps a descriptor
// open while a connection of the process still holds a lock on the file,
// where a plain close(2) would drop every lock the process holds there.
class LayerFile {
 public:
  explicit LayerFile(const std::string& path) : vfs_(sqlite3_vfs_find(nullptr)) {
    if (vfs_ == nullptr) return;
    // The layer reads a database's name as SQLite hands it over: followed
    // by its (here: no) parameters, which end in two zero bytes.
    name_ = path + std::string(2, '\0');
    memory_.reset(new (std::nothrow) char[static_cast<size_t>(vfs_->szOsFile)]());
    if (!memory_) return;
    auto* file = reinterpret_cast<sqlite3_file*>(memory_.get());
    if (vfs_->xOpen(vfs_, name_.c_str(), file, SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB, nullptr) == SQLITE_OK) {
      file_ = file;
    } else if (file->pMethods != nullptr) {
      file->pMethods->xClose(file);
    }
  }
  ~LayerFile() {
    if (file_ != nullptr) file_->pMethods->xClose(file_);
  }
  LayerFile(const LayerFile&) = delete;
  LayerFile& operator=(const LayerFile&) = delete;

  sqlite3_file* get() const { return file_; }

 private:
  sqlite3_vfs* vfs_;
  std::string name_;
  std::unique_ptr<char[]> memory_;
  sqlite3_file* file_ = nullptr;
};

}  // namespace

int CheckPages(sqlite3* db, std::string* finding) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
  std::string words;
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      const std::string verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
      rc = verdict == "ok" ? SQLITE_OK : SQLITE_CORRUPT;
      words = "database disk image is malformed: " + verdict;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;
    }
  }
  if (rc != SQLITE_OK && words.empty()) words = sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK && finding != nullptr) *finding = words;
  return rc;
}

namespace {

uint32_t BigEndian(const unsigned char* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, void* out, size_t size, off_t offset) {
  return ::pread(fd, out, size, offset) == static_cast<ssize_t>(size);
}

// A rollback journal's header, as SQLite's file format gives it: a magic
// number, the count of page records (all ones: as many as the file holds),
// the checksum's seed, the database's page count before the change, the
// sector size (the records start one sector in) and the page size.
constexpr unsigned char kJournalMagic[8] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
struct JournalHeader {
  uint32_t records, original_pages, sector_size, page_size;
};
std::optional<JournalHeader> ReadJournalHeader(int fd, off_t offset, off_t journal_size) {
  unsigned char bytes[28];
  if (!ReadAt(fd, bytes, sizeof bytes, offset) || std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) != 0) {
    return std::nullopt;
  }
  JournalHeader header{BigEndian(bytes + 8, 4), BigEndian(bytes + 16, 4), BigEndian(bytes + 20, 4),
                       BigEndian(bytes + 24, 4)};
  const auto power_of_two = [](uint32_t v) { return v != 0 && (v & (v - 1)) == 0; };
  if (header.sector_size < 32 || header.sector_size > 65536 || !power_of_two(header.sector_size) ||
      header.page_size < 512 || header.page_size > 65536 || !power_of_two(header.page_size)) {
    return std::nullopt;
  }
  if (header.records == 0xFFFFFFFF) {
    const off_t body = journal_size - offset - header.sector_size;
    header.records = body > 0 ? static_cast<uint32_t>(body / (header.page_size + 8)) : 0;
  }
  return header;
}

// The header bytes of a database's first page that a switch into the log
// changes as it commits: the format's write and read versions (18, 19), the
// change counter (24-27), and the counter and library version that say whom
// the page count is valid for (92-99).
bool SwitchChanges(size_t offset) {
  return offset == 18 || offset == 19 || (offset >= 24 && offset < 28) || (offset >= 92 && offset < 100);
}

// Whether the journal (open as `fd`) is the one the database's own switch
// from rollback mode into the log wrote, and was left hot by a kill before
// the switch removed it: the database's first page as it was before the
// switch (rollback mode, 1 and 1) and nothing else, with the database's
// page count before the change that the database's first page and its size
// both still give (a switch changes neither); or, for a database that was
// new (no page before), no page at all beside a file of one page at most.
// Played back, it makes the database again what it was before the switch,
// with everything it held.
bool IsOwnSwitchJournal(int fd, sqlite3_file* database, const unsigned char* database_header) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::optional<JournalHeader> header = ReadJournalHeader(fd, 0, st.st_size);
  const uint32_t stored_page_size = BigEndian(database_header + 16, 2);
  const uint32_t page_size = stored_page_size == 1 ? 65536 : stored_page_size;
  if (!header || header->page_size != page_size || header->records > 1) return false;
  // No segment of the journal after the first (a change of more pages).
  const off_t end = header->sector_size + off_t{header->records} * (page_size + 8);
  const off_t next = (end + header->sector_size - 1) / header->sector_size * header->sector_size;
  if (ReadJournalHeader(fd, next, st.st_size)) return false;
  if (header->records == 0) {
    sqlite3_int64 size = 0;
    return header->original_pages == 0 && database->pMethods->xFileSize(database, &size) == SQLITE_OK &&
           size <= sqlite3_int64{page_size};
  }
  // Played back, a journal cuts the database to its page count from before
  // the change: a first page of the database's own beside a count of
  // another's would cut every page past it away.
  sqlite3_int64 size = 0;
  if (header->original_pages != BigEndian(database_header + 28, 4) ||
      database->pMethods->xFileSize(database, &size) != SQLITE_OK ||
      size != sqlite3_int64{header->original_pages} * page_size) {
    return false;
  }
  std::vector<unsigned char> record(page_size + 4), page(page_size);
  if (!ReadAt(fd, record.data(), record.size(), header->sector_size) || BigEndian(record.data(), 4) != 1 ||
      database->pMethods->xRead(database, page.data(), static_cast<int>(page_size), 0) != SQLITE_OK) {
    return false;
  }
  const unsigned char* before = record.data() + 4;
  if (before[18] != 1 || before[19] != 1) return false;
  for (size_t i = 0; i < page_size; ++i) {
    if (before[i] != page[i] && !SwitchChanges(i)) return false;
  }
  return true;
}

// The header bytes of a database's first page that a change of its content
// alters: the change counter (24-27), the page count (28-31), the free
// list's first page and length (32-39), and the counter and library version
// that say whom the page count is valid for (92-99).
bool ChangeAlters(size_t offset) { return (offset >= 24 && offset < 40) || (offset >= 92 && offset < 100); }

// Whether the journal (open as `fd`), beside a database in rollback mode with
// the same page size, is proven the database's own change, cut short: it
// holds the database's first page as it was before the change (rollback mode,
// the page count the journal's header gives), equal to the first page as it
// stands but for the header fields a change alters. Every change of the
// database's content writes its first page (the change counter) and so
// keeps it in its journal; another database's first page holds that
// database's own schema. Played back, it makes the database again what it
// was before the change, with every value committed. A journal without
// the first page proves nothing either way.
bool IsOwnChangeJournal(int fd, sqlite3_file* database, uint32_t page_size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::vector<unsigned char> record(page_size + 4), page(page_size);
  if (database->pMethods->xRead(database, page.data(), static_cast<int>(page_size), 0) != SQLITE_OK) return false;
  std::optional<uint32_t> original_pages;
  for (off_t offset = 0; offset < st.st_size;) {
    const std::optional<JournalHeader> header = ReadJournalHeader(fd, offset, st.st_size);
    if (!header || header->page_size != page_size) return false;
    if (!original_pages) original_pages = header->original_pages;
    const off_t records = offset + header->sector_size;
    for (uint32_t i = 0; i < header->records; ++i) {
      if (!ReadAt(fd, record.data(), record.size(), records + off_t{i} * (page_size + 8))) return false;
      if (BigEndian(record.data(), 4) != 1) continue;
      const unsigned char* before = record.data() + 4;
      if (before[18] != 1 || before[19] != 1 || BigEndian(before + 28, 4) != *original_pages) return false;
      for (size_t b = 0; b < page_size; ++b) {
        if (before[b] != page[b] && !ChangeAlters(b)) return false;
      }
      return true;
    }
    const off_t end = records + off_t{header->records} * (page_size + 8);
    offset = (end + header->sector_size - 1) / header->sector_size * header->sector_size;
  }
  return false;
}

}  // namespace

JournalVerdict JudgeJournal(const std::filesystem::path& database) {
  Guard();
  // The journal first: there is none beside nearly every database.
  const UniqueFd journal(fs::host::OpenRegularFile(database.string() + "-journal", O_RDONLY));
  if (!journal.valid()) return JournalVerdict::kNone;
  unsigned char first = 0;
  if (!ReadAt(journal.get(), &first, 1, 0) || first == 0) return JournalVerdict::kNone;
  const LayerFile file(database.string());
  if (file.get() == nullptr) return JournalVerdict::kNone;
  unsigned char header[100];
  if (file.get()->pMethods->xRead(file.get(), header, sizeof header, 0) != SQLITE_OK) return JournalVerdict::kNone;
  // The file format's write and read versions: 2 for a database that keeps
  // a write-ahead log, 1 for one in rollback mode.
  if (std::memcmp(header, "SQLite format 3", 16) != 0 || header[18] != header[19] ||
      (header[18] != 1 && header[18] != 2)) {
    return JournalVerdict::kNone;
  }
  int locked = 1;
  if (file.get()->pMethods->xCheckReservedLock(file.get(), &locked) != SQLITE_OK || locked != 0) {
    return JournalVerdict::kNone;
  }
  // A switch into the log writes the first page through a journal, the
  // page saying so already once it is written: that journal, left by a
  // kill, is the database's own, and SQLite rolls it back.
  if (IsOwnSwitchJournal(journal.get(), file.get(), header)) return JournalVerdict::kNone;
  if (header[18] == 2) return JournalVerdict::kBesideALog;
  // In rollback mode a journal of the database's own change is played back
  // as SQLite's rule says: whose it is shows where its pages are of another
  // size (another database's) and where it holds the database's own first
  // page (its own).
  struct stat st {};
  const std::optional<JournalHeader> journal_header =
      ::fstat(journal.get(), &st) == 0 ? ReadJournalHeader(journal.get(), 0, st.st_size) : std::nullopt;
  const uint32_t stored_page_size = BigEndian(header + 16, 2);
  const uint32_t page_size = stored_page_size == 1 ? 65536 : stored_page_size;
  if (journal_header && journal_header->page_size != page_size) return JournalVerdict::kOfAnotherPageSize;
  // Its own change cut short: SQLite rolls it back.
  if (IsOwnChangeJournal(journal.get(), file.get(), page_size)) return JournalVerdict::kNone;
  return JournalVerdict::kMaybeItsOwnUnfinishedChange;
}

bool Guard() {
  static const bool guarded = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) return false;
    // A SQLite without a folder open of its own would send the folder
    // through OpenFile, which refuses it: the folder's sync is then skipped,
    // never the database.
    vfs->xSetSystemCall(vfs, "openDirectory", reinterpret_cast<sqlite3_syscall_ptr>(&OpenFolderOf));
    // SQLite sets the mode of each companion it makes to the database's.
    vfs->xSetSystemCall(vfs, "fchmod", reinterpret_cast<sqlite3_syscall_ptr>(&ChmodCompanion));
    return vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OpenFile)) == SQLITE_OK;
  }();
  return guarded;
}

}  // namespace platform::sqlite_files
