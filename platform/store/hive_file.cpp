#include "platform/store/hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "platform/access/who_may_change.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/lock_file.h"
#include "platform/files/unique_fd.h"
#include "platform/machine/root_dir.h"
#include "platform/process/lock_wait.h"
#include "platform/process/process_stop.h"
#include "platform/store/sqlite_busy.h"
#include "platform/store/sqlite_files.h"

namespace platform::registry {
namespace {

constexpr int kBusyTimeoutMs = 10000;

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
  WriteTransaction tx(*hive);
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
    if (fd_ >= 0) fs::TryFileLock(fd_, LOCK_UN);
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
    fd_ = fs::host::OpenLockFile(path_, O_RDONLY, ::geteuid() == 0 ? 0644 : 0600);
    return fd_ >= 0;
  }

  std::filesystem::path path_;
  int fd_ = -1;
};

// An object of a schema as sqlite_schema holds it: its kind, name, table
// and the statement that made it (none for an index SQLite makes itself).
struct SchemaObject {
  std::string type, name, table, sql;
  bool has_sql = false;
  bool operator==(const SchemaObject&) const = default;
};

// A statement as it compares: every run of blanks one blank, and none
// beside a parenthesis or a comma. SQLite keeps a statement's text as it
// was written (from the object's name on), so a hive made by the same
// statement laid out otherwise still compares equal.
std::string Normalised(std::string_view sql) {
  std::string out;
  bool blank = false;
  for (const char c : sql) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    const bool tight = c == '(' || c == ')' || c == ',';
    if (blank && !out.empty() && !tight && out.back() != '(' && out.back() != ',') out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// The objects of db's schema, statements normalised; SQLITE_OK or why they
// could not be read.
int ReadSchema(sqlite3* db, std::vector<SchemaObject>* objects) {
  Statement rows(db, "SELECT type, name, tbl_name, sql, sql IS NOT NULL FROM sqlite_schema");
  int rc = SQLITE_OK;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    objects->push_back({rows.Text(0), rows.Text(1), rows.Text(2), Normalised(rows.Text(3)), rows.Int(4) != 0});
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// The tables of statistics SQLite itself makes in a database (ANALYZE, and
// PRAGMA optimize, which runs it), as SQLite's file format writes them. They
// steer only how SQLite plans a query, never what a query answers.
constexpr const char* kStatisticsTables[][2] = {
    {"sqlite_stat1", "CREATE TABLE sqlite_stat1(tbl,idx,stat)"},
    {"sqlite_stat4", "CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)"},
};

// The objects of a hive that are the registry's own: those the registry
// makes (kSchema), as a database in memory holds them once kSchema made it
// (the two tables, SQLite's table of AUTOINCREMENT counters, the indexes
// SQLite makes for UNIQUE and the values' index), and the tables of
// statistics SQLite adds of itself.
const std::vector<SchemaObject>& OwnObjects() {
  static const std::vector<SchemaObject> objects = [] {
    std::vector<SchemaObject> made;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        Exec(db, kSchema) == SQLITE_OK && ReadSchema(db, &made) == SQLITE_OK) {
      for (const auto& [name, sql] : kStatisticsTables) made.push_back({"table", name, name, Normalised(sql), true});
    } else {
      made.clear();
    }
    sqlite3_close(db);
    return made;
  }();
  return objects;
}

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
// its schema holds anything but the objects the registry makes, each as the
// registry makes it (kind, name, table and the whole statement: another
// database's tables, views or triggers, a table of our name with other
// columns, or without its UNIQUE or its key), or a page does not hold
// together, or reading it fails for what it holds; SQLITE_OK; or the code of
// a failure to look at it (busy, I/O), which is no verdict. Objects of ours
// that are missing are made by PrepareSchema.
int JudgeHive(sqlite3* db) {
  std::vector<SchemaObject> objects;
  int rc = ReadSchema(db, &objects);
  if (rc == SQLITE_OK) {
    const std::vector<SchemaObject>& own = OwnObjects();
    if (own.empty()) return SQLITE_NOMEM;  // nothing to compare with: no verdict
    for (const SchemaObject& object : objects) {
      if (std::find(own.begin(), own.end(), object) == own.end()) return SQLITE_CORRUPT;
    }
    rc = sqlite_files::CheckPages(db);
  }
  return rc == SQLITE_OK || SaysNothingOfContent(rc) ? rc : SQLITE_CORRUPT;
}

enum class Moved { kMoved, kFailed, kReplaced };

// Moves a damaged hive (with its -journal, -wal and -shm, which would be
// replayed into a new file) aside under a dated name, so it stays for a look
// and its path is free for a fresh hive; only while the name still gives the
// file found damaged (device and inode), else kReplaced and nothing moves. A
// copy kept before is never replaced.
Moved MoveAside(const std::filesystem::path& file, dev_t dev, ino_t ino,
                SetAsideCause cause = SetAsideCause::kDamaged) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return Moved::kReplaced;
  const std::string suffix = fs::host::CorruptSuffix();
  // A hive kept with a journal that may be its own change goes under names
  // SQLite pairs (the kept copy's "-journal"), so that the copy opened by
  // SQLite is rolled back, never read half-written. A damaged hive's
  // journals keep names of their own: one may be another database's, which
  // must not be played into the kept copy.
  const std::optional<std::filesystem::path> kept =
      cause == SetAsideCause::kUnfinishedChange
          ? fs::host::SetAsideAsDatabase(file, suffix, {"-journal", "-wal", "-shm"})
          : fs::host::SetAside(file, suffix, {"-journal", "-wal", "-shm"});
  const int error = errno;
  TellSetAside(file, kept ? *kept : std::filesystem::path(file.string() + suffix), kept.has_value(), cause);
  errno = error;
  return kept ? Moved::kMoved : Moved::kFailed;
}

// A rollback journal that cannot be the hive's (beside a hive that keeps a
// write-ahead log, or of another page size beside one in rollback mode), which
// SQLite's first read would play into the hive: it goes aside alone, before
// anything reads the hive, and `cause` says which. False, why in *problem,
// when it stays there.
bool SetAsideForeignJournal(const std::filesystem::path& file, SetAsideCause cause, HiveProblem* problem) {
  const std::filesystem::path journal = file.string() + "-journal";
  const std::string suffix = fs::host::CorruptSuffix();
  const std::optional<std::filesystem::path> kept = fs::host::SetAside(journal, suffix);
  const int error = errno;
  // Nothing was kept when the journal's own writer removed it meanwhile.
  if (kept && fs::host::KindAt(*kept) == fs::EntryKind::kNone) return true;
  const std::filesystem::path name = kept.value_or(std::filesystem::path(journal.string() + suffix));
  TellSetAside(journal, name, kept.has_value(), cause);
  if (!kept && problem) {
    *problem = {
        journal,
        "it cannot be the hive's journal and could not be kept as " + name.string() + " (" + std::strerror(error) + ")",
        error};
  }
  return kept.has_value();
}

// The journal beside the hive as sqlite_files::JudgeJournal finds it, dealt
// with under the hive's lock held alone: another database's goes aside
// alone; one beside a hive in rollback mode that may be the hive's own
// change cut short goes aside with the hive (which may hold half of that
// change: neither is played or served), and a fresh hive takes the name.
// False when what must go stays: *wanted when the name no longer gives the
// file judged, else why in *problem.
bool SetAsideJournalAsJudged(const std::filesystem::path& file, HiveProblem* problem, bool* wanted) {
  switch (sqlite_files::JudgeJournal(file)) {
    case sqlite_files::JournalVerdict::kNone:
      return true;
    case sqlite_files::JournalVerdict::kBesideALog:
      return SetAsideForeignJournal(file, SetAsideCause::kForeignJournal, problem);
    case sqlite_files::JournalVerdict::kOfAnotherPageSize:
      return SetAsideForeignJournal(file, SetAsideCause::kJournalOfAnotherPageSize, problem);
    case sqlite_files::JournalVerdict::kMaybeItsOwnUnfinishedChange:
      break;
  }
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return true;  // gone meanwhile: its journal holds nothing to play
  switch (MoveAside(file, st.st_dev, st.st_ino, SetAsideCause::kUnfinishedChange)) {
    case Moved::kMoved:
      return true;
    case Moved::kReplaced:
      *wanted = true;
      return false;
    case Moved::kFailed:
      if (problem) *problem = {file, "it may hold half of a change, and it could not be set aside", errno};
      return false;
  }
  return false;
}

// The name under which SQLite reads the file as one nobody changes: no lock
// taken, no journal or log looked for or made ("immutable"), as a URI.
std::string ImmutableUri(const std::filesystem::path& file) {
  std::string uri = "file:";
  for (const unsigned char c : file.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri + "?immutable=1";
}

// Whether the hive's file alone, read without the write-ahead log at its
// name, passes the judgement that the hive read through that log failed: the
// log is then none of the hive's (another database's, left beside it).
bool PassesWithoutItsLog(const std::filesystem::path& file) {
  if (fs::host::KindAt(file.string() + "-wal") != fs::EntryKind::kRegularFile) return false;
  sqlite3* db = nullptr;
  const bool passes =
      sqlite3_open_v2(ImmutableUri(file).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
      JudgeHive(db) == SQLITE_OK;
  sqlite3_close(db);
  return passes;
}

// Sets aside the hive's write-ahead log that the hive fails with and passes
// without (PassesWithoutItsLog), with its index (which must never describe
// another log than the one at the name), under the hive's lock held alone,
// and opens the hive's file again, judged: the code PrepareSchema gives, or
// why it could not be opened for writing (the reason in hive->problem).
int GoOnWithoutItsLog(const std::filesystem::path& file, Hive* hive) {
  const std::filesystem::path wal = file.string() + "-wal";
  const std::filesystem::path shm = file.string() + "-shm";
  const std::string suffix = fs::host::CorruptSuffix();
  std::optional<std::filesystem::path> kept;
  if (fs::host::KindAt(shm) == fs::EntryKind::kNone || fs::host::SetAside(shm, suffix)) {
    kept = fs::host::SetAside(wal, suffix);
  }
  const int error = errno;
  const std::filesystem::path name = kept.value_or(std::filesystem::path(wal.string() + suffix));
  TellSetAside(wal, name, kept.has_value(), SetAsideCause::kForeignLog);
  if (!kept) {
    hive->problem = HiveProblem{
        wal,
        "it cannot be the hive's log and could not be kept as " + name.string() + " (" + std::strerror(error) + ")",
        error};
    return SQLITE_CANTOPEN;
  }
  if (!OpenConnection(file.string(), false, hive)) return SQLITE_CANTOPEN;
  if (hive->read_only) return SQLITE_READONLY;
  const int judged = JudgeHive(hive->db);
  return judged == SQLITE_OK ? PrepareSchema(hive) : judged;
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

// One look at a hive (OpenHiveAs): what it may do with what must be set
// aside, and where it answers.
struct Look {
  Aside aside;
  // Why the lock cannot be had, with kLeave.
  const std::string& no_lock;
  HiveProblem* problem;
  bool* wanted;

  // What must go but may not (yet): asked for (kAsk), or named as the
  // reason the hive is not used (kLeave). False: the look ends.
  bool CannotMove(const std::filesystem::path& what, const std::string& why) const {
    if (aside == Aside::kAsk) {
      *wanted = true;
    } else if (problem) {
      *problem = {what, why + ", and it cannot be set aside: " + no_lock, 0};
    }
    return false;
  }
};

// Only regular files make a hive: SQLite can use nothing else at the
// hive's path or at one of its journals (sqlite_files.h refuses it at the
// open). Whatever else stands there is kept aside: at the hive's path
// with the journals, like a damaged hive, and a fresh hive takes its
// place; at a journal's, the journal, and the hive goes on with what was
// folded into its file.
//
// The look that may move nothing (kAsk, kLeave): true when nothing at the
// hive's names must go; else the look ends (Look::CannotMove, or why the
// entry could not be looked at in *problem).
bool NothingToSetAside(const std::filesystem::path& file, const Look& look) {
  for (const std::string suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::filesystem::path at = file.string() + suffix;
    const fs::EntryKind kind = fs::host::KindAt(at);
    if (kind == fs::EntryKind::kUnknown) {
      const int error = errno;
      if (look.problem) *look.problem = {at, std::strerror(error), error};
      TellUnreachable(at, error);
      return false;
    }
    if (kind == fs::EntryKind::kOther) return look.CannotMove(at, "it is no regular file");
  }
  switch (sqlite_files::JudgeJournal(file)) {
    case sqlite_files::JournalVerdict::kNone:
      return true;
    case sqlite_files::JournalVerdict::kMaybeItsOwnUnfinishedChange:
      return look.CannotMove(file, "it is in rollback mode with a journal that may be its own change cut short");
    default:
      return look.CannotMove(file.string() + "-journal", "it cannot be the hive's journal");
  }
}

// The look that holds the lock alone (kMove): sets aside what is no
// regular file at the hive's names, and the journal as judged
// (SetAsideJournalAsJudged). True when the hive may be opened; else the
// look ends (*wanted, or why in *problem).
bool SetAsideWhatMustGo(const std::filesystem::path& file, const Look& look) {
  for (const auto& odd : fs::host::SetAsideOddDatabaseFiles(file, fs::host::CorruptSuffix())) {
    // What could not be looked at (no descriptor left, no search
    // permission on the way) is no damage: the hive stays, and is not
    // opened this time.
    if (odd.error != 0) {
      if (look.problem) *look.problem = {odd.odd, std::strerror(odd.error), odd.error};
      TellUnreachable(odd.odd, odd.error);
      return false;
    }
    const int error = errno;
    TellSetAside(odd.odd, odd.kept, odd.moved, SetAsideCause::kNoRegularFile);
    if (!odd.moved) {
      if (look.problem) {
        *look.problem = {
            odd.odd,
            "it is no regular file and could not be kept as " + odd.kept.string() + " (" + std::strerror(error) + ")",
            error};
      }
      return false;
    }
  }
  return SetAsideJournalAsJudged(file, look.problem, look.wanted);
}

// A hive found damaged, its connection closed without folding its log into
// the file. Damaged content never heals: a hive that stays read-only would
// fail every run that writes the registry. Kept aside and started afresh
// when the look may move it (kMove); named as the hive's problem when it
// may not (kLeave); asked for (kAsk). The code the open goes on with, or
// nothing when the look ends (kAsk, or the name no longer gives the file
// `dev`/`ino` judged: *wanted).
std::optional<int> WhenDamaged(const std::filesystem::path& file, dev_t dev, ino_t ino, Hive* hive, const Look& look) {
  if (look.aside == Aside::kAsk) {
    look.CannotMove(file, "it is damaged");
    return std::nullopt;
  }
  if (look.aside == Aside::kLeave) {
    hive->problem = HiveProblem{file, "it is damaged, and it cannot be set aside: " + look.no_lock, 0};
    return SQLITE_CANTOPEN;
  }
  // Another database's log: the hive's values stay where they are.
  if (PassesWithoutItsLog(file)) return GoOnWithoutItsLog(file, hive);
  const Moved moved = MoveAside(file, dev, ino);
  if (moved == Moved::kReplaced) {
    *look.wanted = true;
    return std::nullopt;
  }
  if (moved == Moved::kMoved && OpenConnection(file.string(), false, hive)) {
    return hive->read_only ? SQLITE_READONLY : PrepareSchema(hive);
  }
  hive->db = nullptr;
  hive->problem = HiveProblem{file, "it is damaged, and no fresh hive could take its place", 0};
  return SQLITE_CANTOPEN;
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
  const Look look{aside, no_lock, problem, wanted};
  if (!(aside == Aside::kMove ? SetAsideWhatMustGo(file, look) : NothingToSetAside(file, look))) return nullptr;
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
    // The connection closes without folding the log into the file, which
    // is kept as it was.
    sqlite3_close_v2(hive->db);
    hive->db = nullptr;
    const std::optional<int> after = WhenDamaged(file, dev, ino, hive.get(), look);
    if (!after) return nullptr;
    prepared = *after;
  }
  if (!hive->read_only && prepared != SQLITE_OK) {
    // Cannot be made writable (a folder or file we may only read, no room
    // for the journals). A hive another process holds busy past the busy
    // timeout is no such hive: it is read as it is this time.
    const bool held = (prepared & 0xFF) == SQLITE_BUSY || (prepared & 0xFF) == SQLITE_LOCKED;
    if (!hive->problem && !held) hive->problem = ProblemOf(file, hive->db, prepared);
    hive->held = held && !hive->problem;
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

// Whether the hives at path's folder are root's and this program is not:
// the registry folder and the way to it are root's alone (a root only root
// may change, after a run as root), where this program may make nothing, no
// journal, no lock file, and root's lock files are root's alone.
bool HivesAreRoots(const std::filesystem::path& path) {
  return ::geteuid() != 0 && access::JudgePath(path.parent_path().c_str(), 0, access::Kind::kFolder);
}

// Why root's hive file cannot be read as it stands now by another user's
// program, which may read none of its companions (they are root's alone):
// a run of root's has it open (its log's index stands beside it), or left a
// log or a rollback journal that may hold a change not yet in the file (a
// journal this program cannot read counts, unless it is empty). Empty when
// nothing stands beside it but what holds nothing.
std::string UnfinishedBesideRootsHive(const std::filesystem::path& file) {
  for (const char* companion : {"-shm", "-wal", "-journal"}) {
    const std::filesystem::path at = file.string() + companion;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::strerror(errno);
    }
    if (std::string_view(companion) == "-shm")
      return "a run as root has it open; it can be read once that run has ended";
    if (st.st_size == 0) continue;
    if (std::string_view(companion) == "-journal") {
      // A journal whose header is zeroed holds no change (SQLite's rule).
      const UniqueFd journal(fs::host::OpenRegularFile(at, O_RDONLY));
      unsigned char first = 1;
      if (journal.valid() && ::pread(journal.get(), &first, 1, 0) == 1 && first == 0) continue;
    }
    return "a run as root left a change of it unfinished; it can be read once a run as root has opened it again";
  }
  return {};
}

// The whole of root's hive file, read while nothing stands beside it that
// may hold a change (UnfinishedBesideRootsHive), the file the same before
// and after (so no run of root's wrote it meanwhile): the committed values
// as root's last run left them. Empty with why in *why when it cannot be
// read so now.
std::optional<std::string> CommittedCopyOfRootsHive(const std::filesystem::path& file, std::string* why) {
  const auto same = [](const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  };
  for (int look = 0; look < 3; ++look) {
    if (*why = UnfinishedBesideRootsHive(file); !why->empty()) return std::nullopt;
    const UniqueFd fd(fs::host::OpenRegularFile(file, O_RDONLY));
    struct stat before {};
    if (!fd.valid() || ::fstat(fd.get(), &before) != 0) {
      *why = std::strerror(errno);
      return std::nullopt;
    }
    std::string bytes(static_cast<size_t>(before.st_size), '\0');
    size_t read = 0;
    while (read < bytes.size()) {
      const ssize_t n = ::pread(fd.get(), bytes.data() + read, bytes.size() - read, static_cast<off_t>(read));
      if (n <= 0) break;
      read += static_cast<size_t>(n);
    }
    struct stat after {};
    struct stat named {};
    if (read == bytes.size() && ::fstat(fd.get(), &after) == 0 && ::stat(file.c_str(), &named) == 0 &&
        same(before, after) && same(before, named) && UnfinishedBesideRootsHive(file).empty()) {
      return bytes;
    }
  }
  *why = "a run as root keeps changing it; it can be read once that run has ended";
  return std::nullopt;
}

// Root's hive at path, opened by a program of another user (see
// HivesAreRoots): read as it stands, never written, judged or set aside, and
// no lock of root's taken. Its companions are root's alone (see
// sqlite_files::kCompanionMode), so only its file is read, as a copy in
// memory taken while nothing beside it may hold a change
// (CommittedCopyOfRootsHive): the values root's runs committed, folded
// into the file as each change commits. While a run of root's has it open,
// or left a log or a journal that may hold a change, it is not read, and
// *problem says so. A hive root has not made yet reads as one without keys.
std::shared_ptr<Hive> OpenRootsHive(const std::filesystem::path& path, HiveProblem* problem) {
  const std::filesystem::path file = HiveTarget(path);
  const fs::EntryKind kind = fs::host::KindAt(file);
  if (kind != fs::EntryKind::kNone && kind != fs::EntryKind::kRegularFile) {
    const int error = kind == fs::EntryKind::kUnknown ? errno : 0;
    if (problem) *problem = {file, error != 0 ? std::strerror(error) : "it is no regular file", error};
    return nullptr;
  }
  std::optional<std::string> copy;
  if (kind == fs::EntryKind::kRegularFile) {
    std::string why;
    copy = CommittedCopyOfRootsHive(file, &why);
    if (!copy) {
      if (problem) *problem = {file, why, 0};
      return nullptr;
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc == SQLITE_OK && !copy) rc = Exec(db, kSchema);
  if (rc == SQLITE_OK && copy && !copy->empty()) {
    // A copy in memory keeps no log: a hive that keeps one reads as one in
    // rollback mode, which it is as a file with nothing beside it.
    if (copy->size() > 19 && (*copy)[18] == 2 && (*copy)[19] == 2) (*copy)[18] = (*copy)[19] = 1;
    auto* bytes = static_cast<unsigned char*>(sqlite3_malloc64(copy->size()));
    if (bytes == nullptr) {
      rc = SQLITE_NOMEM;
    } else {
      std::memcpy(bytes, copy->data(), copy->size());
      rc = sqlite3_deserialize(db, "main", bytes, static_cast<sqlite3_int64>(copy->size()),
                               static_cast<sqlite3_int64>(copy->size()),
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
    }
  }
  if (rc != SQLITE_OK) {
    if (problem) *problem = ProblemOf(file, db, rc);
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 0);
  auto hive = std::make_shared<Hive>();
  hive->db = db;
  hive->read_only = true;
  hive->roots = true;
  struct stat st {};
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
  sqlite_files::Guard();
  if (HivesAreRoots(path)) return OpenRootsHive(path, problem);
  fs::MakeFoldersTelling(path.parent_path());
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

std::string StoreProblem(StoreUse use) {
  const std::filesystem::path folder = HiveFile(Root::kLocalMachine).parent_path();
  // Root's hives are only read by another user's program.
  const bool roots = use == StoreUse::kReadRootsHives && HivesAreRoots(HiveFile(Root::kLocalMachine));
  std::string why = roots ? std::string() : fs::MakeFolders(folder);
  struct stat st {};
  if (why.empty() && ::faccessat(AT_FDCWD, folder.c_str(), roots ? X_OK : W_OK | X_OK, AT_EACCESS) != 0) {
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
      why = HiveFileProblem(file, roots || (::stat(file.c_str(), &st) == 0 && ModeReadOnly(st)));
    }
    if (!why.empty()) return "the registry hive " + file.string() + " cannot be used (" + why + ")";
    // Its journals are judged as it is: SQLite opens each one as it opens
    // the hive, and the hive cannot be used without them. They lie beside
    // the file the hive is kept in. Root's hive read by another user's
    // program is read without them (they are root's alone).
    if (roots) continue;
    const std::filesystem::path target = HiveTarget(file);
    const bool read_only = roots || (::stat(target.c_str(), &st) == 0 && ModeReadOnly(st));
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
      return "the rollback journal " + damaged.string() + " cannot be the hive's, which keeps a write-ahead log; " +
             outcome + ", the hive goes on without it";
    case SetAsideCause::kJournalOfAnotherPageSize:
      return "the rollback journal " + damaged.string() + " cannot be the hive's, whose pages are of another size; " +
             outcome + ", the hive goes on without it";
    case SetAsideCause::kUnfinishedChange:
      return "the hive " + damaged.string() +
             " is in rollback mode with a journal that may be its own change cut short; " + outcome +
             " with its journal, a new hive is started";
    case SetAsideCause::kForeignLog:
      return "the write-ahead log " + damaged.string() + " cannot be the hive's, which holds together without it; " +
             outcome + ", the hive goes on without it";
  }
  return {};
}

SetAsideHandler SetSetAsideHandler(SetAsideHandler handler) {
  std::lock_guard lock(g_set_aside_mu);
  SetAsideHandler previous = g_set_aside_handler;
  g_set_aside_handler = handler ? handler : PrintSetAside;
  return previous;
}

std::shared_ptr<Hive> GetHive(Root root, HiveProblem* problem) {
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

ReadOnlyCause WhyHiveIsReadOnly(Root root) {
  const std::shared_ptr<Hive> hive = GetHive(root);
  if (!hive || !hive->read_only) return ReadOnlyCause::kWritable;
  if (hive->roots) return ReadOnlyCause::kRoots;
  if (hive->held) return ReadOnlyCause::kHeld;
  std::lock_guard lock(hive->mu);
  if (hive->db != nullptr && IsDamaged(JudgeHive(hive->db))) return ReadOnlyCause::kDamaged;
  return hive->mode_read_only ? ReadOnlyCause::kMode : ReadOnlyCause::kWritable;
}

bool ChangeMetAHeldLock(Root root) {
  const std::shared_ptr<Hive> hive = GetHive(root);
  if (!hive) return false;
  std::lock_guard lock(hive->mu);
  return hive->change_met_lock;
}

std::filesystem::path HiveFile(Root root) {
  const std::filesystem::path dir = root::RootDir() / "registry";
  if (root == Root::kCurrentUser) return dir / ("HKCU-" + std::to_string(root::LoginUid()) + ".db");
  return dir / "HKLM.db";
}

}  // namespace platform::registry
