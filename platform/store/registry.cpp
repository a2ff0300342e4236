#include "platform/store/registry.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/machine/root.h"
#include "platform/files/fs.h"
#include "platform/files/lock_file.h"
#include "platform/machine/text.h"
#include "platform/process/lock_wait.h"
#include "platform/process/process_stop.h"
#include "platform/elevated/security.h"
#include "platform/store/sqlite_busy.h"
#include "platform/store/sqlite_files.h"

namespace platform::registry {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr int64_t kRootKeyId = 1;
constexpr std::u16string_view kClassesPath = u"SOFTWARE\\Classes";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  folded TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, folded));
CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key);
INSERT OR IGNORE INTO keys(id, parent, name, folded) VALUES(1, NULL, '', '');
)sql";

// One open hive file. The connection is used by one thread at a time; db
// is null once CloseHives has closed it.
struct Hive {
  ~Hive() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  std::mutex mu;
  sqlite3* db = nullptr;
  bool read_only = false;
  // The file the connection was opened on, to notice a replaced file.
  dev_t dev = 0;
  ino_t ino = 0;
  bool mode_read_only = false;
  // Why a hive whose mode lets it be written was opened only for reading.
  std::optional<HiveProblem> problem;
};

struct HiveCache {
  std::mutex mu;
  pid_t pid = 0;
  std::map<std::string, std::shared_ptr<Hive>> hives;
  // Connections inherited through fork() are never touched again.
  std::vector<std::shared_ptr<Hive>> abandoned;
};

void CloseHivesAtExit() { CloseHives(); }

HiveCache& GetHiveCache() {
  static HiveCache* cache = [] {
    auto* c = new HiveCache;
    c->pid = getpid();
    std::atexit(CloseHivesAtExit);
    return c;
  }();
  return *cache;
}

Status FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW:
      return ERROR_SUCCESS;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// A prepared statement with its values bound one by one.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  Statement& Bind(int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Statement& Bind(std::string_view text) {
    if (ok()) rc_ = sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& BindBlob(std::string_view bytes) {
    // A zero-length blob needs a non-null pointer, else it binds NULL.
    if (ok()) {
      rc_ = sqlite3_bind_blob(stmt_, ++index_, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
    }
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    if (!ok()) return rc_;
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) rc_ = rc;
    return rc;
  }
  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::string Blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    const int n = sqlite3_column_bytes(stmt_, col);
    return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
  int index_ = 0;
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// BEGIN IMMEDIATE takes the write lock up front (waiting through the busy
// timeout), so a change never fails half-way on a lock upgrade.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) { rc_ = Exec(db, "BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (rc_ == SQLITE_OK && !done_) Exec(db_, "ROLLBACK");
  }
  int rc() const { return rc_; }
  int Commit() {
    done_ = true;
    const int rc = Exec(db_, "COMMIT");
    if (rc != SQLITE_OK) {
      Exec(db_, "ROLLBACK");
      return rc;
    }
    // Fold the change into the hive file now: a copy of the .db alone, or
    // a lost -wal, must still hold what this (or an ended) process wrote.
    // Passive: never waits for readers; what they still need is folded by
    // the next write or the last connection's close.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return rc;
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

std::string Fold(std::u16string_view name) { return text::Utf16ToUtf8(text::ToLower(name)); }

// Why SQLite failed with rc on db (null when the connection is gone): its
// message, and the system's reason when a system call failed under it
// (SQLite keeps that errno for its I/O and open failures only).
HiveProblem ProblemOf(const std::filesystem::path& file, sqlite3* db, int rc) {
  HiveProblem problem{file, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), 0};
  const int primary = rc & 0xFF;
  if (db != nullptr && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    problem.system_error = sqlite3_system_errno(db);
  }
  if (problem.system_error != 0) {
    problem.why += std::string(" (") + std::strerror(problem.system_error) + ")";
  } else if (primary == SQLITE_FULL) {
    problem.system_error = ENOSPC;
  } else if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) {
    // SQLite says only that the hive cannot be written; a journal this
    // process may not write (an elevated run's, say) is the reason.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      const std::filesystem::path journal = file.string() + suffix;
      if (::faccessat(AT_FDCWD, journal.c_str(), R_OK | W_OK, AT_EACCESS) != 0 && errno != ENOENT) {
        return {journal, std::strerror(errno), errno};
      }
    }
  }
  return problem;
}

bool OpenConnection(const std::string& path, bool read_only, Hive* hive, HiveProblem* failure = nullptr) {
  const int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* db = nullptr;
  if (const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr); rc != SQLITE_OK) {
    if (failure) *failure = ProblemOf(path, db, rc);
    sqlite3_close(db);
    return false;
  }
  // Until the hive is judged, nothing folds its log into the file, not even
  // this connection's close: a log of another database's would be there for
  // good (OpenHiveAs turns it back on).
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // A write waits for another process's, but not past the run's stop.
  WaitForLocksUntilStop(db, std::chrono::milliseconds(kBusyTimeoutMs));
  sqlite3_extended_result_codes(db, 0);
  Exec(db, "PRAGMA foreign_keys=ON");
  hive->db = db;
  hive->read_only = read_only || sqlite3_db_readonly(db, "main") == 1;
  return true;
}

// Switches a writable hive to WAL and makes its tables. Several processes
// may do this at once on a new file; the busy timeout and IF NOT EXISTS
// make that harmless. SQLITE_OK, or the code of the step that failed.
int PrepareSchema(Hive* hive) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    Statement mode(hive->db, "PRAGMA journal_mode=WAL");
    const int rc = mode.Step();
    if (rc == SQLITE_ROW && mode.Text(0) == "wal") break;
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) return rc == SQLITE_ROW ? SQLITE_ERROR : rc;
    if (ProcessStopRequested() || std::chrono::steady_clock::now() > deadline) return rc;
  }
  WriteTransaction tx(hive->db);
  if (tx.rc() != SQLITE_OK) return tx.rc();
  if (const int rc = Exec(hive->db, kSchema); rc != SQLITE_OK) return rc;
  return tx.Commit();
}

// SQLite's verdicts on a file whose content is broken, as opposed to one it
// cannot reach (locked, no permission, no space).
bool IsDamaged(int rc) { return (rc & 0xFF) == SQLITE_CORRUPT || (rc & 0xFF) == SQLITE_NOTADB; }

void PrintSetAside(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                   SetAsideCause cause) {
  std::fprintf(stderr, "registry: %s\n", SetAsideLine(damaged, kept, moved, cause).c_str());
}

std::mutex g_set_aside_mu;
SetAsideHandler g_set_aside_handler = PrintSetAside;

void PrintUnreachable(const std::filesystem::path& hive, int error) {
  std::fprintf(stderr, "registry: the hive %s cannot be opened (%s)\n", hive.c_str(), std::strerror(error));
}
UnreachableHandler g_unreachable_handler = PrintUnreachable;

void TellUnreachable(const std::filesystem::path& hive, int error) {
  UnreachableHandler handler;
  {
    std::lock_guard lock(g_set_aside_mu);
    handler = g_unreachable_handler;
  }
  if (handler) handler(hive, error);
}

void TellSetAside(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                  SetAsideCause cause) {
  SetAsideHandler handler;
  {
    std::lock_guard lock(g_set_aside_mu);
    handler = g_set_aside_handler;
  }
  if (handler) handler(damaged, kept, moved, cause);
}

// What a look at a hive does with what must be set aside: a damaged hive,
// anything at its path or a journal's that is no regular file, a rollback
// journal that cannot be its own. Setting aside renames what another process
// may be opening, or may just have made at the name and written: it is done
// only under the hive's lock held alone (HiveLock), which every process
// opening the hive holds shared while it looks.
enum class Aside {
  kAsk,    // nothing is moved: the look ends and asks for the lock alone
  kMove,   // the lock is held alone: it is set aside
  kLeave,  // the lock cannot be had: it stays, and the hive is not opened
           // (only for reading, when it is damaged)
};

// How long a process waits for another's hold on a hive's lock: as long as
// for another's change (someone sets the hive aside meanwhile).
constexpr int kLockWaitMs = kBusyTimeoutMs;

// The lock on a hive's name, "<hive>.lock" beside it (flock(2), which the
// kernel lets go when its holder dies). Shared while a process opens and
// judges the hive, alone while one sets the hive aside and starts a fresh
// one: a process that found the hive damaged never moves a fresh hive that
// another has made and written meanwhile, and no process opens the name
// while it is empty. Opened as every stored file is (no link followed, only
// a regular file; what else stands there is set aside), read-only (a lock
// needs no more). It is its root owner's alone (0600): a lock file another
// user can open is one that user can hold, and every run then waits for it.
// As root in a registry folder of root's alone (a root only root may
// change), one that is not root's alone (an older root's, made 0644) is
// replaced (fs::host::OpenRootsLockFile). Root in a root of another user (a
// tool or test that keeps root there) makes it 0644, so that the root's
// owner still takes it.
class HiveLock {
 public:
  explicit HiveLock(const std::filesystem::path& hive) : path_(hive.string() + ".lock") {}
  ~HiveLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;

  // Takes the lock shared (LOCK_SH) or alone (LOCK_EX) in place of what is
  // held, waiting up to kLockWaitMs for another's hold and never past the
  // process stop, as every lock wait does (WaitForFileLock: a wait past
  // about a second names the lock file once). Empty when it is held; else why not, in a phrase naming
  // the lock file.
  std::string Take(int operation) {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLockWaitMs);
    for (;;) {
      if (fd_ < 0 && !Open()) return "its lock " + path_.string() + " cannot be opened (" + std::strerror(errno) + ")";
      const auto left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      switch (WaitForFileLock(fd_, operation, path_.string(), left)) {
        case FileLockWait::kTaken:
          break;
        case FileLockWait::kHeld:
          return "its lock " + path_.string() + " is held by another program";
        case FileLockWait::kStopped:
          return "the run is stopping";
        case FileLockWait::kFailed:
          return "its lock " + path_.string() + " cannot be taken (" + std::strerror(errno) + ")";
      }
      // The lock holds only on the file the name gives: one set aside
      // (something odd stood there) and made again since it was opened
      // is let go, and the name's file locked.
      struct stat held {};
      struct stat named {};
      if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        return {};
      }
      ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() >= deadline) return "its lock " + path_.string() + " keeps being replaced";
    }
  }

 private:
  bool Open() {
    const bool roots = ::geteuid() == 0 && RootsAloneFolder(path_.parent_path());
    const auto open = [&] {
      if (roots) return fs::host::OpenRootsLockFile(path_, O_RDONLY);
      return fs::host::OpenRegularFile(path_, O_RDONLY | O_CREAT, ::geteuid() == 0 ? 0644 : 0600);
    };
    fd_ = open();
    if (fd_ < 0 && errno != EACCES && fs::host::KindAt(path_) == fs::EntryKind::kOther &&
        fs::host::SetAsideTelling(path_)) {
      fd_ = open();
    }
    return fd_ >= 0;
  }

  static bool RootsAloneFolder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    const bool alone = security::RootsAlone(fd);
    ::close(fd);
    return alone;
  }

  std::filesystem::path path_;
  int fd_ = -1;
};

// The objects of the registry's schema (kSchema), with their columns in
// order for a table of ours; SQLite's own table of AUTOINCREMENT counters and
// the indexes it makes for UNIQUE.
struct OwnObject {
  std::string_view type, name, columns;
};
constexpr OwnObject kOwnObjects[] = {
    {"table", "keys", "id,parent,name,folded"},
    {"table", "vals", "key,name,folded,type,data"},
    {"table", "sqlite_sequence", ""},
    {"index", "sqlite_autoindex_keys_1", ""},
    {"index", "sqlite_autoindex_vals_1", ""},
    {"index", "vals_in_order", ""},
};

// SQLite's answers that say nothing of what a file holds: it could not be
// reached or read this time (busy, locked, an I/O error, no memory, no
// room, no permission, the process stop). Any other failure to read a hive
// comes from what it holds.
bool SaysNothingOfContent(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
    case SQLITE_CANTOPEN:
    case SQLITE_FULL:
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
      return true;
    default:
      return false;
  }
}

// Judges a hive opened for writing before anything is written to it, with
// its log read (which may be another database's, left beside a hive put back
// by hand: SQLite plays any log it finds at the name): SQLITE_CORRUPT when
// its schema holds anything but the registry's own objects (another
// database's tables, views or triggers, or a table of our name with other
// columns), or a page does not hold together, or reading it fails for what
// it holds (a view over a table it lacks, say, which would otherwise hide
// every object after it); SQLITE_OK; or the code of a failure to look at it
// (busy, I/O), which is no verdict.
int JudgeHive(sqlite3* db) {
  Statement objects(db,
                    "SELECT type, name, (SELECT group_concat(name, ',') FROM "
                    "(SELECT name FROM pragma_table_info(s.name) ORDER BY cid)) FROM sqlite_schema AS s");
  int rc = SQLITE_OK;
  while ((rc = objects.Step()) == SQLITE_ROW) {
    const std::string type = objects.Text(0), name = objects.Text(1), columns = objects.Text(2);
    const bool own = std::any_of(std::begin(kOwnObjects), std::end(kOwnObjects), [&](const OwnObject& o) {
      return o.type == type && o.name == name && (o.columns.empty() || o.columns == columns);
    });
    if (!own) return SQLITE_CORRUPT;
  }
  if (rc == SQLITE_DONE) rc = sqlite_files::CheckPages(db);
  return rc == SQLITE_OK || SaysNothingOfContent(rc) ? rc : SQLITE_CORRUPT;
}

enum class Moved { kMoved, kFailed, kReplaced };

// Moves a damaged hive (with its -journal, -wal and -shm, which would be
// replayed into a new file) aside under a dated name, so it stays for a look
// and its path is free for a fresh hive; only while the name still gives the
// file found damaged (device and inode), else kReplaced and nothing moves. A
// copy kept before is never replaced.
Moved MoveAside(const std::filesystem::path& file, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return Moved::kReplaced;
  const std::string suffix = fs::host::CorruptSuffix();
  const std::optional<std::filesystem::path> kept = fs::host::SetAside(file, suffix, {"-journal", "-wal", "-shm"});
  TellSetAside(file, kept ? *kept : std::filesystem::path(file.string() + suffix), kept.has_value(),
               SetAsideCause::kDamaged);
  return kept ? Moved::kMoved : Moved::kFailed;
}

// A rollback journal beside a hive that keeps a write-ahead log, or is in
// rollback mode, is none of the hive's but the journal of its own switch
// into the log (sqlite_files::JournalIsForeign), and SQLite's first read would
// play its pages into the hive: it goes aside alone, before anything reads
// the hive. False, why in *problem, when it stays there.
bool SetAsideForeignJournal(const std::filesystem::path& file, HiveProblem* problem) {
  if (!sqlite_files::JournalIsForeign(file)) return true;
  const std::filesystem::path journal = file.string() + "-journal";
  const std::string suffix = fs::host::CorruptSuffix();
  const std::optional<std::filesystem::path> kept = fs::host::SetAside(journal, suffix);
  const int error = errno;
  // Nothing was kept when the journal's own writer removed it meanwhile.
  if (kept && fs::host::KindAt(*kept) == fs::EntryKind::kNone) return true;
  const std::filesystem::path name = kept.value_or(std::filesystem::path(journal.string() + suffix));
  TellSetAside(journal, name, kept.has_value(), SetAsideCause::kForeignJournal);
  if (!kept && problem) {
    *problem = {journal, "it cannot be the hive's journal and could not be kept as " + name.string() + " (" +
                             std::strerror(error) + ")", error};
  }
  return kept.has_value();
}

// The file a hive is kept in: the path itself, or what a link there leads
// to when that is a regular file inside the root with the root's owner (a
// hive moved elsewhere in the root and linked back is still the hive, and
// its journals sit beside the file itself, where SQLite puts them). A link
// to anything else (outside the root, another's file, a folder, nothing)
// stays as it is, to be set aside itself: whatever it leads to is never
// renamed or written.
std::filesystem::path HiveTarget(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return file;
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(file, ec);
  if (ec) return file;
  const std::filesystem::path root = std::filesystem::canonical(root::RootDir(), ec);
  struct stat root_st {};
  if (ec || ::stat(root.c_str(), &root_st) != 0) return file;
  const auto [r, t] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
  if (r != root.end() || t == target.end()) return file;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != root_st.st_uid) return file;
  return target;
}

// A file with no write bit is read-only for everybody, root included, as a
// Windows file with its read-only attribute.
bool ModeReadOnly(const struct stat& st) { return (st.st_mode & 0222) == 0; }

// Why a hive that may be written can be opened only for reading: the
// system's reason for the file, or SQLite's for its journals.
HiveProblem WhyReadOnly(const std::filesystem::path& file, sqlite3* db) {
  if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return {file, std::strerror(errno), errno};
  return ProblemOf(file, db, sqlite3_errcode(db));
}

// Opens the hive at path (see OpenHive), doing with what must be set aside
// what `aside` says; with kLeave, `no_lock` says why the lock cannot be had.
// Null with *wanted set when the look ends to ask for the lock alone (kAsk),
// or when the name no longer gives the file found damaged by the time it
// would be moved (kMove; another program replaced it): the caller looks
// again, under the lock alone.
std::shared_ptr<Hive> OpenHiveAs(const std::filesystem::path& path, Aside aside, const std::string& no_lock,
                                 HiveProblem* problem, bool* wanted) {
  *wanted = false;
  auto hive = std::make_shared<Hive>();
  const std::filesystem::path file = HiveTarget(path);
  // What must go but may not (yet): asked for, or named as the reason the
  // hive is not used.
  const auto cannot_move = [&](const std::filesystem::path& what, const std::string& why) {
    if (aside == Aside::kAsk) {
      *wanted = true;
    } else if (problem) {
      *problem = {what, why + ", and it cannot be set aside: " + no_lock, 0};
    }
    return nullptr;
  };
  // Only regular files make a hive: SQLite can use nothing else at the
  // hive's path or at one of its journals (sqlite_files.h refuses it at the
  // open). Whatever else stands there is kept aside: at the hive's path
  // with the journals, like a damaged hive, and a fresh hive takes its
  // place; at a journal's, the journal, and the hive goes on with what was
  // folded into its file.
  if (aside != Aside::kMove) {
    for (const std::string suffix : {"", "-journal", "-wal", "-shm"}) {
      const std::filesystem::path at = file.string() + suffix;
      const fs::EntryKind kind = fs::host::KindAt(at);
      if (kind == fs::EntryKind::kUnknown) {
        const int error = errno;
        if (problem) *problem = {at, std::strerror(error), error};
        TellUnreachable(at, error);
        return nullptr;
      }
      if (kind == fs::EntryKind::kOther) return cannot_move(at, "it is no regular file");
    }
    if (sqlite_files::JournalIsForeign(file)) {
      return cannot_move(file.string() + "-journal", "it cannot be the hive's journal");
    }
  } else {
    for (const auto& odd : fs::host::SetAsideOddDatabaseFiles(file, fs::host::CorruptSuffix())) {
      // What could not be looked at (no descriptor left, no search
      // permission on the way) is no damage: the hive stays, and is not
      // opened this time.
      if (odd.error != 0) {
        if (problem) *problem = {odd.odd, std::strerror(odd.error), odd.error};
        TellUnreachable(odd.odd, odd.error);
        return nullptr;
      }
      const int error = errno;
      TellSetAside(odd.odd, odd.kept, odd.moved, SetAsideCause::kNoRegularFile);
      if (!odd.moved) {
        if (problem) {
          *problem = {odd.odd, "it is no regular file and could not be kept as " + odd.kept.string() + " (" +
                                    std::strerror(error) + ")", error};
        }
        return nullptr;
      }
    }
    if (!SetAsideForeignJournal(file, problem)) return nullptr;
  }
  struct stat st {};
  const bool exists = ::stat(file.c_str(), &st) == 0;
  // The file judged below: the lock keeps any other process from putting
  // another at the name meanwhile.
  const dev_t dev = exists ? st.st_dev : 0;
  const ino_t ino = exists ? st.st_ino : 0;
  bool read_only = exists && ModeReadOnly(st);
  HiveProblem failure{file, {}, 0};
  if (!read_only && !OpenConnection(file.string(), false, hive.get(), &failure)) {
    hive->problem = failure;
    read_only = true;
  } else if (!read_only && hive->read_only) {
    hive->problem = WhyReadOnly(file, hive->db);
  }
  if (read_only && !OpenConnection(file.string(), true, hive.get(), &failure)) {
    if (problem) *problem = hive->problem.value_or(failure);
    return nullptr;
  }
  // Judged before anything writes to it, the first write folding its log
  // into the file for good: its schema, and every page (a page damaged past
  // the first ones would otherwise fail only the calls that reach it, in
  // every run, and never be set aside). What keeps the look from reading
  // them (a busy or failing disk) is no damage, and no verdict either: the
  // hive is then only read this time, never written unjudged.
  int prepared = SQLITE_OK;
  if (!hive->read_only) {
    prepared = JudgeHive(hive->db);
    if (prepared == SQLITE_OK) prepared = PrepareSchema(hive.get());
  }
  if (IsDamaged(prepared)) {
    // Damaged content never heals: a hive that stays read-only would fail
    // every run that writes the registry. Keep it aside, start afresh. The
    // connection closes without folding the log into the file, which is
    // kept as it was.
    sqlite3_close_v2(hive->db);
    hive->db = nullptr;
    if (aside != Aside::kMove) {
      if (aside == Aside::kAsk) return cannot_move(file, "it is damaged");
      hive->problem = HiveProblem{file, "it is damaged, and it cannot be set aside: " + no_lock, 0};
      prepared = SQLITE_CANTOPEN;
    } else if (const Moved moved = MoveAside(file, dev, ino); moved == Moved::kReplaced) {
      *wanted = true;
      return nullptr;
    } else if (moved == Moved::kMoved && OpenConnection(file.string(), false, hive.get())) {
      prepared = hive->read_only ? SQLITE_READONLY : PrepareSchema(hive.get());
    } else {
      hive->db = nullptr;
      prepared = SQLITE_CANTOPEN;
      hive->problem = HiveProblem{file, "it is damaged, and no fresh hive could take its place", 0};
    }
  }
  if (!hive->read_only && prepared != SQLITE_OK) {
    // Cannot be made writable (a folder or file we may only read, no room
    // for the journals). A hive another process holds busy past the busy
    // timeout is no such hive: it is read as it is this time.
    if (!hive->problem && (prepared & 0xFF) != SQLITE_BUSY && (prepared & 0xFF) != SQLITE_LOCKED) {
      hive->problem = ProblemOf(file, hive->db, prepared);
    }
    if (hive->db != nullptr) sqlite3_close_v2(hive->db);
    hive->db = nullptr;
    if (!OpenConnection(file.string(), true, hive.get(), &failure)) {
      if (problem) *problem = hive->problem.value_or(failure);
      return nullptr;
    }
    hive->read_only = true;
  }
  // Judged: the last connection folds the log into the file again.
  sqlite3_db_config(hive->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
  if (problem && hive->problem) *problem = *hive->problem;
  if (::stat(file.c_str(), &st) == 0) {
    hive->dev = st.st_dev;
    hive->ino = st.st_ino;
    hive->mode_read_only = ModeReadOnly(st);
  }
  return hive;
}

// Opens the hive; null when it cannot be opened at all. Why it could not be
// opened, or only for reading although its mode lets it be written, goes
// to *problem (null: nowhere) and to the hive. Nearly every open finds
// nothing to set aside: it looks under the hive's lock held shared, which
// any number of processes hold at once, and only one that finds something
// to set aside takes the lock alone and looks again, finding the hive as
// the last process that held it left it (set aside and started afresh
// already, maybe).
std::shared_ptr<Hive> OpenHive(const std::filesystem::path& path, HiveProblem* problem) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  sqlite_files::Guard();
  HiveLock lock(path);
  std::string no_lock = lock.Take(LOCK_SH);
  Aside aside = no_lock.empty() ? Aside::kAsk : Aside::kLeave;
  // Asked for the lock alone, then once more for a name replaced under a
  // look (by a program that does not take the lock).
  for (int look = 0; look < 3; ++look) {
    bool wanted = false;
    auto hive = OpenHiveAs(path, aside, no_lock, problem, &wanted);
    if (!wanted) return hive;
    if (aside == Aside::kAsk) {
      no_lock = lock.Take(LOCK_EX);
      aside = no_lock.empty() ? Aside::kMove : Aside::kLeave;
    }
  }
  if (problem) *problem = {path, "it was replaced each time it was to be set aside", 0};
  return nullptr;
}

// Why this process cannot use a hive file or a journal of one as a hive is
// used (read it, and write it unless the hive is read-only): the reason, or
// empty when it can, or nothing stands there, or something odd (set aside
// when the hive is opened).
std::string HiveFileProblem(const std::filesystem::path& path, bool read_only) {
  const fs::EntryKind kind = fs::host::KindAt(path);
  if (kind == fs::EntryKind::kUnknown) return std::strerror(errno);
  // Checked as the process's own work is (its file-system ids).
  if (kind == fs::EntryKind::kRegularFile &&
      ::faccessat(AT_FDCWD, path.c_str(), read_only ? R_OK : R_OK | W_OK, AT_EACCESS) != 0) {
    return std::strerror(errno);
  }
  return {};
}

}  // namespace

std::string StoreProblem() {
  const std::filesystem::path folder = HiveFile(Root::kLocalMachine).parent_path();
  std::string why = fs::host::MakeFolder(folder);
  struct stat st {};
  if (why.empty() && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // Checked as the process's own work is (its effective and file-system
    // ids), which is what the kernel checks at every open.
    why = std::strerror(errno);
  }
  if (!why.empty()) return "the registry folder " + folder.string() + " cannot be used (" + why + ")";
  for (const Root root : {Root::kLocalMachine, Root::kCurrentUser}) {
    const std::filesystem::path file = HiveFile(root);
    if (file.string().size() > fs::kMaxDatabasePathBytes) {
      why = "its path is " + std::to_string(file.string().size()) + " bytes long, SQLite opens none longer than " +
            std::to_string(fs::kMaxDatabasePathBytes);
    } else {
      why = HiveFileProblem(file, ::stat(file.c_str(), &st) == 0 && ModeReadOnly(st));
    }
    if (!why.empty()) return "the registry hive " + file.string() + " cannot be used (" + why + ")";
    // Its journals are judged as it is: SQLite opens each one as it opens
    // the hive, and the hive cannot be used without them. They lie beside
    // the file the hive is kept in.
    const std::filesystem::path target = HiveTarget(file);
    const bool read_only = ::stat(target.c_str(), &st) == 0 && ModeReadOnly(st);
    for (const char* companion : fs::kDatabaseCompanions) {
      const std::filesystem::path journal = target.string() + companion;
      if (why = HiveFileProblem(journal, read_only); !why.empty()) {
        return "the registry hive journal " + journal.string() + " cannot be used (" + why + ")";
      }
    }
  }
  return why;
}

UnreachableHandler SetUnreachableHandler(UnreachableHandler handler) {
  std::lock_guard lock(g_set_aside_mu);
  UnreachableHandler previous = g_unreachable_handler;
  g_unreachable_handler = handler ? handler : PrintUnreachable;
  return previous;
}

bool IsHiveJournal(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return name.ends_with(".db-journal") || name.ends_with(".db-wal") || name.ends_with(".db-shm");
}

std::string SetAsideLine(const std::filesystem::path& damaged, const std::filesystem::path& kept, bool moved,
                         SetAsideCause cause) {
  const std::string outcome = std::string(moved ? "kept as " : "could not be kept as ") + kept.string();
  switch (cause) {
    case SetAsideCause::kDamaged:
      return "the hive " + damaged.string() + " is damaged; " + outcome + ", a new hive is started";
    case SetAsideCause::kNoRegularFile:
      if (IsHiveJournal(damaged)) {
        return "the hive journal " + damaged.string() + " is not a regular file; " + outcome +
               ", the hive goes on without it";
      }
      return "the hive " + damaged.string() + " is not a regular file; " + outcome + ", a new hive is started";
    case SetAsideCause::kForeignJournal:
      return "the rollback journal " + damaged.string() +
             " cannot be the hive's, which keeps a write-ahead log; " + outcome +
             ", the hive goes on without it";
  }
  return {};
}

SetAsideHandler SetSetAsideHandler(SetAsideHandler handler) {
  std::lock_guard lock(g_set_aside_mu);
  SetAsideHandler previous = g_set_aside_handler;
  g_set_aside_handler = handler ? handler : PrintSetAside;
  return previous;
}

namespace {

// The open hive of the root (opened when it is not yet); null when it
// cannot be opened, why in *problem (when given).
std::shared_ptr<Hive> GetHive(Root root, HiveProblem* problem = nullptr) {
  const Root stored = root == Root::kClassesRoot ? Root::kLocalMachine : root;
  const std::filesystem::path file = HiveFile(stored);
  HiveCache& cache = GetHiveCache();
  std::lock_guard lock(cache.mu);
  if (cache.pid != getpid()) {
    for (auto& [path, hive] : cache.hives) cache.abandoned.push_back(hive);
    cache.hives.clear();
    cache.pid = getpid();
  }
  auto it = cache.hives.find(file.string());
  if (it != cache.hives.end()) {
    // Reopen when the file was replaced or its write bits changed.
    struct stat st {};
    const Hive& h = *it->second;
    if (::stat(file.c_str(), &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino &&
        ModeReadOnly(st) == h.mode_read_only) {
      return it->second;
    }
    cache.hives.erase(it);  // closed when its last open key goes
  }
  auto hive = OpenHive(file, problem);
  if (hive) cache.hives[file.string()] = hive;
  return hive;
}

// The sub-key split into parts, with the Classes prefix for a path from
// HKCR's root.
Status SplitPath(Root root, std::u16string_view sub_key, std::vector<std::u16string>* parts, bool from_root = true) {
  parts->clear();
  if (!sub_key.empty() && sub_key.back() == u'\\') sub_key.remove_suffix(1);
  std::u16string path;
  if (root == Root::kClassesRoot && from_root) {
    path = kClassesPath;
    if (!sub_key.empty()) path += u'\\';
  }
  path += sub_key;
  if (path.empty()) return ERROR_SUCCESS;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(u'\\', start);
    const std::u16string_view part = std::u16string_view(path).substr(start, end - start);
    if (part.empty()) return ERROR_BAD_PATHNAME;
    if (part.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
    if (part.find(u'\0') != std::u16string_view::npos) return ERROR_BAD_PATHNAME;
    parts->emplace_back(part);
    if (end == std::u16string::npos) break;
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// Looks up a child key; ERROR_FILE_NOT_FOUND when it does not exist.
Status FindChild(sqlite3* db, int64_t parent, std::u16string_view name, int64_t* id, std::string* stored_name) {
  Statement s(db, "SELECT id, name FROM keys WHERE parent = ? AND folded = ?");
  s.Bind(parent).Bind(Fold(name));
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *id = s.Int(0);
  if (stored_name) *stored_name = s.Text(1);
  return ERROR_SUCCESS;
}

bool KeyExists(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT 1 FROM keys WHERE id = ?");
  s.Bind(id);
  return s.Step() == SQLITE_ROW;
}

// What tells whether a hive changed between two calls: the data version
// (moves when another connection commits) and this connection's own changes.
std::pair<int64_t, int64_t> ChangeStamp(sqlite3* db) {
  Statement s(db, "PRAGMA data_version");
  const int64_t version = s.Step() == SQLITE_ROW ? s.Int(0) : -1;
  return {version, sqlite3_total_changes64(db)};
}

// What a look-up under a key that found no row answers: absent, unless the
// key itself is gone.
Status NoRow(sqlite3* db, int64_t id, Status absent) { return KeyExists(db, id) ? absent : ERROR_KEY_DELETED; }

bool WantsWrite(uint32_t access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

}  // namespace

struct Key::State {
  std::shared_ptr<Hive> hive;
  Root root = Root::kLocalMachine;
  int64_t id = 0;
  uint32_t access = 0;
  std::u16string path;
  size_t depth = 0;   // levels below the hive's root
  size_t hidden = 0;  // parts still hidden from the path (HKCR's own two)
  // Where the last enumeration call stopped, so that the next index goes on
  // from there instead of counting past every earlier sibling again. Valid
  // only while the hive is unchanged (the stamp).
  struct Position {
    bool set = false;
    uint32_t index = 0;
    int64_t stamp_version = 0;
    int64_t stamp_changes = 0;
    std::string folded;  // sub-keys: the folded name returned
    int64_t rowid = 0;   // values: the row returned
  };
  Position last_key;
  Position last_value;
};

Key::Key() = default;
Key::Key(std::unique_ptr<State> state) : state_(std::move(state)) {}
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;

bool Key::IsOpen() const { return state_ != nullptr; }
void Key::Close() { state_.reset(); }
std::u16string Key::Path() const { return state_ ? state_->path : std::u16string(); }

namespace {

// Walks (and with create, makes) the parts down from the key `at` names,
// leaving `at` on the last one. One look-up per part, so a walk from a
// parent key costs the parts below it, not the depth above. The caller
// holds the hive's lock; for create, it runs this inside a write
// transaction.
Status Descend(Hive& hive, const std::vector<std::u16string>& parts, bool create, Key::State* at, bool* created) {
  // Windows' limit; a deeper key could not be deleted in one change either.
  if (at->depth + parts.size() > kMaxKeyDepth) return create ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
  if (created) *created = false;
  for (const auto& part : parts) {
    std::string stored;
    int64_t child = 0;
    Status st = FindChild(hive.db, at->id, part, &child, &stored);
    if (st == ERROR_FILE_NOT_FOUND && create) {
      Statement ins(hive.db, "INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)");
      ins.Bind(at->id).Bind(text::Utf16ToUtf8(part)).Bind(Fold(part));
      const int rc = ins.Step();
      if (rc != SQLITE_DONE) return FromSqlite(rc);
      child = sqlite3_last_insert_rowid(hive.db);
      stored = text::Utf16ToUtf8(part);
      if (created) *created = true;
      st = ERROR_SUCCESS;
    } else if (created) {
      *created = false;
    }
    if (st != ERROR_SUCCESS) return st;
    at->id = child;
    ++at->depth;
    if (at->hidden > 0) {
      --at->hidden;
      continue;
    }
    at->path += u'\\';
    at->path += text::Utf8ToUtf16(stored);
  }
  return ERROR_SUCCESS;
}

// Resolves (and with create, makes) the path from the root.
Status Resolve(Hive& hive, Root root, std::u16string_view sub_key, bool create, Key::State* at, bool* created) {
  std::vector<std::u16string> parts;
  if (const Status st = SplitPath(root, sub_key, &parts); st != ERROR_SUCCESS) return st;
  at->root = root;
  at->id = kRootKeyId;
  at->depth = 0;
  at->path = RootName(root);
  // HKEY_CLASSES_ROOT's own path hides the two parts it stands for.
  at->hidden = root == Root::kClassesRoot ? 2 : 0;
  return Descend(hive, parts, create, at, created);
}

Status OpenOrCreate(Root root, std::u16string_view sub_key, uint32_t access, Key* key, bool create, bool* created) {
  if (key == nullptr) return ERROR_INVALID_PARAMETER;
  key->Close();
  auto hive = GetHive(root);
  if (!hive) return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  std::lock_guard lock(hive->mu);
  if (hive->db == nullptr) return ERROR_INVALID_HANDLE;  // closed at exit meanwhile
  auto state = std::make_unique<Key::State>();
  state->hive = hive;
  state->access = access;
  if (create && !hive->read_only) {
    WriteTransaction tx(hive->db);
    if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
    const Status st = Resolve(*hive, root, sub_key, true, state.get(), created);
    if (st != ERROR_SUCCESS) return st;
    if (const int rc = tx.Commit(); rc != SQLITE_OK) return FromSqlite(rc);
  } else {
    const Status st = Resolve(*hive, root, sub_key, false, state.get(), nullptr);
    if (st != ERROR_SUCCESS) return create && st == ERROR_FILE_NOT_FOUND ? ERROR_ACCESS_DENIED : st;
    if (created) *created = false;
  }
  if (hive->read_only && WantsWrite(access)) return ERROR_ACCESS_DENIED;
  *key = Key(std::move(state));
  return ERROR_SUCCESS;
}

}  // namespace

// Every operation on an open key: the hive's lock, then the key must still
// exist (another handle or process may have deleted it).
#define NUVAREL_REGISTRY_KEY_PROLOGUE(needed)                       \
  if (!state_) return ERROR_INVALID_HANDLE;                         \
  if ((state_->access & (needed)) == 0) return ERROR_ACCESS_DENIED; \
  Hive& hive = *state_->hive;                                       \
  std::lock_guard lock(hive.mu);                                    \
  if (hive.db == nullptr) return ERROR_INVALID_HANDLE

Status Key::QueryValue(std::u16string_view name, uint32_t* type, void* data, uint32_t* size) const {
  if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
  std::string bytes;
  if (const Status st = GetValue(name, type, &bytes); st != ERROR_SUCCESS) return st;
  const auto needed = static_cast<uint32_t>(bytes.size());
  if (data == nullptr) {
    if (size) *size = needed;
    return ERROR_SUCCESS;
  }
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed > 0) std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return ERROR_SUCCESS;
}

Status Key::GetValue(std::u16string_view name, uint32_t* type, std::string* data) const {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_QUERY_VALUE);
  Statement s(hive.db, "SELECT type, data FROM vals WHERE key = ? AND folded = ?");
  s.Bind(state_->id).Bind(Fold(name));
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return NoRow(hive.db, state_->id, ERROR_FILE_NOT_FOUND);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (type) *type = static_cast<uint32_t>(s.Int(0));
  if (data) *data = s.Blob(1);
  return ERROR_SUCCESS;
}

Status Key::SetValue(std::u16string_view name, uint32_t type, std::string_view data) {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_SET_VALUE);
  if (hive.read_only) return ERROR_ACCESS_DENIED;
  if (name.size() > kMaxValueNameLength || data.size() > kMaxValueSize) return ERROR_INVALID_PARAMETER;
  WriteTransaction tx(hive.db);
  if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
  if (!KeyExists(hive.db, state_->id)) return ERROR_KEY_DELETED;
  // The name keeps the case it was first set with; the row keeps its place
  // in the enumeration order.
  Statement s(hive.db,
              "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
              "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
  s.Bind(state_->id).Bind(text::Utf16ToUtf8(name)).Bind(Fold(name)).Bind(int64_t{type}).BindBlob(data);
  if (const int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  return FromSqlite(tx.Commit());
}

Status Key::DeleteValue(std::u16string_view name) {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_SET_VALUE);
  if (hive.read_only) return ERROR_ACCESS_DENIED;
  WriteTransaction tx(hive.db);
  if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
  if (!KeyExists(hive.db, state_->id)) return ERROR_KEY_DELETED;
  Statement s(hive.db, "DELETE FROM vals WHERE key = ? AND folded = ?");
  s.Bind(state_->id).Bind(Fold(name));
  if (const int rc = s.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  if (sqlite3_changes(hive.db) == 0) return ERROR_FILE_NOT_FOUND;
  return FromSqlite(tx.Commit());
}

Status Key::EnumKey(uint32_t index, std::u16string* name) const {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_ENUMERATE_SUB_KEYS);
  auto& last = state_->last_key;
  const auto stamp = ChangeStamp(hive.db);
  // The next index of an unchanged hive is the first name after the last
  // one: one index seek, where an offset counts every earlier sibling.
  const bool next = last.set && index == last.index + 1 && stamp == std::pair(last.stamp_version, last.stamp_changes);
  last.set = false;
  Statement s(hive.db, next ? "SELECT name, folded FROM keys WHERE parent = ? AND folded > ? ORDER BY folded LIMIT 1"
                            : "SELECT name, folded FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
  s.Bind(state_->id);
  if (next) {
    s.Bind(last.folded);
  } else {
    s.Bind(int64_t{index});
  }
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return NoRow(hive.db, state_->id, ERROR_NO_MORE_ITEMS);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *name = text::Utf8ToUtf16(s.Text(0));
  last = {true, index, stamp.first, stamp.second, s.Text(1), 0};
  return ERROR_SUCCESS;
}

Status Key::EnumValue(uint32_t index, std::u16string* name, uint32_t* type, std::string* data) const {
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_QUERY_VALUE);
  auto& last = state_->last_value;
  const auto stamp = ChangeStamp(hive.db);
  const bool next = last.set && index == last.index + 1 && stamp == std::pair(last.stamp_version, last.stamp_changes);
  last.set = false;
  Statement s(hive.db,
              next ? "SELECT name, type, data, rowid FROM vals WHERE key = ? AND rowid > ? ORDER BY rowid LIMIT 1"
                   : "SELECT name, type, data, rowid FROM vals WHERE key = ? ORDER BY rowid LIMIT 1 OFFSET ?");
  s.Bind(state_->id).Bind(next ? last.rowid : int64_t{index});
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return NoRow(hive.db, state_->id, ERROR_NO_MORE_ITEMS);
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  *name = text::Utf8ToUtf16(s.Text(0));
  if (type) *type = static_cast<uint32_t>(s.Int(1));
  if (data) *data = s.Blob(2);
  last = {true, index, stamp.first, stamp.second, {}, s.Int(3)};
  return ERROR_SUCCESS;
}

Status Key::QueryInfo(uint32_t* sub_keys, uint32_t* values) const {
  NUVAREL_REGISTRY_KEY_PROLOGUE(KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  Statement s(hive.db,
              "SELECT (SELECT count(*) FROM keys WHERE parent = ?1), (SELECT count(*) FROM vals WHERE key = ?1), "
              "EXISTS(SELECT 1 FROM keys WHERE id = ?1)");
  s.Bind(state_->id);
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  if (s.Int(2) == 0) return ERROR_KEY_DELETED;
  if (sub_keys) *sub_keys = static_cast<uint32_t>(s.Int(0));
  if (values) *values = static_cast<uint32_t>(s.Int(1));
  return ERROR_SUCCESS;
}

#undef NUVAREL_REGISTRY_KEY_PROLOGUE

Status OpenKey(Root root, std::u16string_view sub_key, uint32_t access, Key* key) {
  return OpenOrCreate(root, sub_key, access, key, false, nullptr);
}

Status CreateKey(Root root, std::u16string_view sub_key, uint32_t access, Key* key, bool* created) {
  return OpenOrCreate(root, sub_key, access, key, true, created);
}

Status OpenKey(const Key& parent, std::u16string_view sub_key, uint32_t access, Key* key) {
  if (key == nullptr || key == &parent) return ERROR_INVALID_PARAMETER;
  key->Close();
  return parent.OpenChild(sub_key, access, key);
}

Status Key::OpenChild(std::u16string_view sub_key, uint32_t access, Key* key) const {
  if (!state_) return ERROR_INVALID_HANDLE;
  std::vector<std::u16string> parts;
  if (const Status st = SplitPath(state_->root, sub_key, &parts, false); st != ERROR_SUCCESS) return st;
  Hive& hive = *state_->hive;
  std::lock_guard lock(hive.mu);
  if (hive.db == nullptr) return ERROR_INVALID_HANDLE;
  if (!KeyExists(hive.db, state_->id)) return ERROR_KEY_DELETED;
  auto state = std::make_unique<Key::State>(*state_);
  state->access = access;
  state->last_key = {};
  state->last_value = {};
  if (const Status st = Descend(hive, parts, false, state.get(), nullptr); st != ERROR_SUCCESS) return st;
  if (hive.read_only && WantsWrite(access)) return ERROR_ACCESS_DENIED;
  *key = Key(std::move(state));
  return ERROR_SUCCESS;
}

void CloseHives() {
  HiveCache& cache = GetHiveCache();
  std::lock_guard lock(cache.mu);
  // Connections a forked child inherited belong to its parent.
  if (cache.pid != getpid()) return;
  for (auto& [path, hive] : cache.hives) {
    std::lock_guard hive_lock(hive->mu);
    if (hive->db == nullptr) continue;
    // The last connection to a hive folds the write-ahead log into the file
    // and removes it as it closes.
    sqlite3_close_v2(hive->db);
    hive->db = nullptr;
  }
  cache.hives.clear();
}

std::optional<HiveProblem> OpenHives() {
  for (const Root root : {Root::kLocalMachine, Root::kCurrentUser}) {
    if (auto problem = HiveProblemOf(root)) return problem;
  }
  return std::nullopt;
}

std::optional<HiveProblem> HiveProblemOf(Root root) {
  HiveProblem problem{HiveFile(root == Root::kClassesRoot ? Root::kLocalMachine : root), "it cannot be opened", 0};
  const std::shared_ptr<Hive> hive = GetHive(root, &problem);
  if (!hive) return problem;
  // Set when the hive was opened and never changed after.
  return hive->problem;
}

bool HiveIsReadOnly(Root root) {
  const std::shared_ptr<Hive> hive = GetHive(root);
  return hive && hive->read_only;
}

namespace {

Status DeleteKeyImpl(Root root, std::u16string_view sub_key, bool tree) {
  std::vector<std::u16string> parts;
  if (const Status st = SplitPath(root, sub_key, &parts); st != ERROR_SUCCESS) return st;
  const std::u16string_view own =
      sub_key.empty() || sub_key.back() != u'\\' ? sub_key : sub_key.substr(0, sub_key.size() - 1);
  if (own.empty() || parts.empty()) return ERROR_ACCESS_DENIED;  // a root is never deleted
  auto hive = GetHive(root);
  if (!hive) return ERROR_FILE_NOT_FOUND;
  std::lock_guard lock(hive->mu);
  if (hive->db == nullptr) return ERROR_INVALID_HANDLE;  // closed at exit meanwhile
  Key::State at;
  if (hive->read_only) {
    const Status st = Resolve(*hive, root, sub_key, false, &at, nullptr);
    return st == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : st;
  }
  WriteTransaction tx(hive->db);
  if (tx.rc() != SQLITE_OK) return FromSqlite(tx.rc());
  if (const Status st = Resolve(*hive, root, sub_key, false, &at, nullptr); st != ERROR_SUCCESS) return st;
  const int64_t id = at.id;
  if (!tree) {
    Statement children(hive->db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    children.Bind(id);
    const int rc = children.Step();
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return FromSqlite(rc);
  }
  // Values and sub-keys go with the key (ON DELETE CASCADE).
  Statement del(hive->db, "DELETE FROM keys WHERE id = ?");
  del.Bind(id);
  if (const int rc = del.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  return FromSqlite(tx.Commit());
}

}  // namespace

Status DeleteKey(Root root, std::u16string_view sub_key) { return DeleteKeyImpl(root, sub_key, false); }

Status DeleteTree(Root root, std::u16string_view sub_key) { return DeleteKeyImpl(root, sub_key, true); }

std::u16string_view RootName(Root root) {
  switch (root) {
    case Root::kLocalMachine:
      return u"HKEY_LOCAL_MACHINE";
    case Root::kCurrentUser:
      return u"HKEY_CURRENT_USER";
    case Root::kClassesRoot:
      return u"HKEY_CLASSES_ROOT";
  }
  return u"";
}

std::filesystem::path HiveFile(Root root) {
  const std::filesystem::path dir = root::RootDir() / "registry";
  if (root == Root::kCurrentUser) return dir / ("HKCU-" + std::to_string(root::LoginUid()) + ".db");
  return dir / "HKLM.db";
}

}  // namespace platform::registry
