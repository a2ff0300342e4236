#include "farsel_sdk/src/report/storage/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/storage/session_lock.h"
#include "farsel_sdk/src/report/utils/farselutils.h"
#include "farsel_sdk/src/report/utils/files.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS farsel_events(id INTEGER PRIMARY KEY AUTOINCREMENT,event_code TEXT,priority "
    "INTEGER,report_count INTEGER,event_time BIGINT,event_content BLOB,last_upload_failed_time INTEGER,running "
    "INTEGER)";
constexpr const char* kPragmas = "PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;";
constexpr int kSetAside = -1;

// SQLite's verdicts on a file whose content is broken, as opposed to one it
// cannot reach (locked, no permission, no space).
bool IsDamaged(int sqlite_code) {
  const int primary = sqlite_code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::atomic<Farsel::StoreSetAsideHandler>& SetAsideHandler() {
  static std::atomic<Farsel::StoreSetAsideHandler> handler{nullptr};
  return handler;
}

void TellSetAside(const std::string& damaged, const std::optional<std::string>& tag, const std::string& suffix) {
  const std::string kept = damaged + tag.value_or(suffix);
  FARSEL_LOG(Farsel::kError) << "db file damaged, " << (tag ? "moved to " : "could not move it to ") << kept;
  if (const Farsel::StoreSetAsideHandler handler = SetAsideHandler().load()) handler(damaged, kept, tag.has_value());
}

// Moves a damaged store (with its -journal, -wal and -shm, which would be
// replayed into a new file) to "<file>.corrupt-<unix seconds>" (see
// utils::MoveAsideSet): kept for a look, and the path is free for a fresh
// store.
bool MoveAside(const std::string& path, int64_t now_seconds) {
  const std::string suffix = ".corrupt-" + std::to_string(now_seconds);
  const std::optional<std::string> tag =
      utils::MoveAsideSet({path + "-journal", path + "-wal", path + "-shm", path}, suffix);
  TellSetAside(path, tag, suffix);
  return tag.has_value();
}

// The store and its journals are one: SQLite can use none of them while
// one is no regular file (and opening a FIFO would block). What is wrong
// is set aside, all of it under one tag: the store with its journals; a
// -journal alone (no regular file holds pages to roll back) and a -wal with
// its -shm (the log's index), the store keeping what was folded into it; a
// lone -shm, which SQLite makes again. False when something could not be
// moved, or could not be looked at (then nothing is moved).
bool SetAsideWhatIsNoFile(const std::string& path, int64_t now_seconds) {
  const std::string journal = path + "-journal";
  const std::string wal = path + "-wal";
  const std::string shm = path + "-shm";
  for (const std::string& name : {path, journal, wal, shm}) {
    if (utils::KindAt(name) == utils::FileKind::kUnknown) {
      FARSEL_LOG(Farsel::kError) << "db file cannot be looked at: " << name << " (" << std::strerror(errno) << ")";
      return false;
    }
  }
  std::vector<std::string> odd;
  std::vector<std::string> names;
  if (utils::IsOddFile(path)) {
    odd = {path};
    names = {journal, wal, shm, path};
  } else {
    for (const std::string& name : {journal, wal, shm}) {
      if (utils::IsOddFile(name)) odd.push_back(name);
    }
    const auto is_odd = [&](const std::string& name) { return std::find(odd.begin(), odd.end(), name) != odd.end(); };
    if (is_odd(journal)) names.push_back(journal);
    if (is_odd(wal) || is_odd(shm)) names.push_back(shm);
    if (is_odd(wal)) names.push_back(wal);
  }
  if (odd.empty()) return true;
  for (const std::string& name : odd) FARSEL_LOG(Farsel::kError) << "db file is not a regular file: " << name;
  const std::string suffix = ".corrupt-" + std::to_string(now_seconds);
  const std::optional<std::string> tag = utils::MoveAsideSet(names, suffix);
  for (const std::string& name : odd) TellSetAside(name, tag, suffix);
  return tag.has_value();
}

// A wait this long is no longer a moment's: the held store is named.
constexpr int64_t kNameHeldAfterMs = 1000;

void Power(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) return sqlite3_result_null(context);
  sqlite3_result_double(context, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

}  // namespace

Farsel::StoreSetAsideHandler Farsel::SetStoreSetAsideHandler(StoreSetAsideHandler handler) {
  return SetAsideHandler().exchange(handler);
}

RequestStorage::Hooks RequestStorage::DefaultHooks() {
  Hooks hooks;
  hooks.now_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  hooks.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  hooks.build = [](std::string event_code, Farsel::ParamMap params) {
    return FarselRequest::Build(std::move(event_code), std::move(params));
  };
  hooks.add_reload_params = [](FarselRequest& request) { request.AddReloadParams(); };
  hooks.runtime_folder = Farsel::SessionLock::RuntimeFolder();
  return hooks;
}

int RequestStorage::OnBusy(void* store, int count) {
  // SQLite's own pauses, in milliseconds; the last one repeats.
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int kLast = static_cast<int>(std::size(kPauses)) - 1;
  const auto* self = static_cast<const RequestStorage*>(store);
  int64_t waited = 0;
  for (int i = 0; i < count && i < kLast; ++i) waited += kPauses[i];
  if (count > kLast) waited += int64_t{kPauses[kLast]} * (count - kLast);
  const int64_t pause = std::min<int64_t>(kPauses[std::min(count, kLast)], self->hooks_.lock_wait.count() - waited);
  if (pause <= 0) return 0;
  if (waited >= kNameHeldAfterMs) utils::NameHeldFile(self->path_, self->hooks_.lock_wait);
  return self->PauseUnlessStopped(std::chrono::milliseconds(pause)) ? 0 : 1;
}

bool RequestStorage::PauseUnlessStopped(std::chrono::milliseconds pause) const {
  // The program's stop ends the pause the moment it comes; the transport's,
  // which only comes once its stop has waited for the queue, is looked at
  // after it.
  if (const Farsel::FileLockPause host = utils::HostLockPause()) {
    if (host(pause)) return true;
    return lock_pause_ && lock_pause_(std::chrono::milliseconds(0));
  }
  if (lock_pause_) return lock_pause_(pause);
  std::this_thread::sleep_for(pause);
  return false;
}

RequestStorage::RequestStorage() : RequestStorage(DefaultHooks()) {}

RequestStorage::RequestStorage(Hooks hooks) : hooks_(std::move(hooks)) {}

RequestStorage::~RequestStorage() = default;

std::string RequestStorage::GetDefaultFolder(const std::string& db_path) {
  if (!db_path.empty()) return db_path;
  std::u16string folder = utils::GetAppDataFolder();
  if (folder.empty()) return {};
  for (const char16_t* level : {u"/Corvane", u"/farsel"}) {
    folder += level;
    if (!utils::CreateDirectoryRecursive(folder)) return {};
  }
  return utils::WideToUtf8(folder);
}

std::string RequestStorage::GetDbFilePath(const std::string& folder, const std::string& app_key) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + "fq_" + app_key + "_0e.db";
}

bool RequestStorage::Open(const std::string& path) {
  last_error_ = 0;
  try {
    db_ = std::make_shared<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // Other processes of the program write the same file; without a wait
    // for their lock a write that meets theirs would fail at once.
    sqlite3_busy_handler(db_->getHandle(), &RequestStorage::OnBusy, this);
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db init error:" << e.what() << ", path: " << path;
    last_error_ = e.getErrorCode();
    db_.reset();
    return false;
  }
  if (CreateTableIfNotExist()) return true;
  db_.reset();
  return false;
}

bool RequestStorage::Init(const std::string& db_path, const FarselConfig& config) {
  app_key_ = config.app_key;
  folder_ = GetDefaultFolder(db_path);
  path_ = GetDbFilePath(folder_, config.app_key);
  const std::string& path = path_;
  // Like damaged content it never heals, and the SDK would run without a
  // store at every start.
  if (!SetAsideWhatIsNoFile(path, hooks_.now_seconds())) return false;
  if (!Open(path)) {
    // Damaged content never heals: without this the SDK would run without a
    // store at every start, and the events in the file would stay there.
    if (!IsDamaged(last_error_) || !MoveAside(path, hooks_.now_seconds()) || !Open(path)) return false;
  }
  return UpdateRequestState();
}

bool RequestStorage::CreateTableIfNotExist() {
  sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, &Power, nullptr, nullptr);
  try {
    {
      // A damaged page shows here rather than in some later write.
      SQLite::Statement integrity(*db_, "PRAGMA quick_check(1)");
      if (integrity.executeStep() && integrity.getColumn(0).getString() != "ok") {
        throw SQLite::Exception("database disk image is malformed: " + integrity.getColumn(0).getString(),
                                SQLITE_CORRUPT);
      }
    }
    db_->exec(kCreateTable);
    SQLite::Statement check(*db_, "SELECT POWER(2, 2)");
    check.executeStep();
    db_->exec(kPragmas);
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db query error:" << e.what();
    last_error_ = e.getErrorCode();
    return false;
  }
  return true;
}

bool RequestStorage::UpdateRequestState() {
  // Without a user session's runtime folder the lock sits beside the store,
  // which is per user as well: rows that ended processes held are released
  // there too, instead of never.
  const std::string& lock_folder = hooks_.runtime_folder.empty() ? folder_ : hooks_.runtime_folder;
  session_lock_ = std::make_unique<Farsel::SessionLock>(lock_folder.empty() ? "." : lock_folder, app_key_);
  if (session_lock_->role() != Farsel::SessionLock::Role::kFirst) return true;
  try {
    // Rows set aside stay aside: their content still cannot be read.
    db_->exec("UPDATE farsel_events SET running = 0 WHERE running = 1");
    FARSEL_LOG(Farsel::kError) << "update db state........";
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db query error:" << e.what();
    return false;
  }
  return true;
}

bool RequestStorage::RecordRequest(const FarselRequest& request, int running, int64_t* id) {
  if (!db_) return false;
  const std::string content = Farsel::ParamsToJson(request.params);
  try {
    SQLite::Statement insert(*db_,
                             "INSERT INTO farsel_events (event_code, priority, report_count, event_time, "
                             "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, request.event_code);
    insert.bind(2, request.priority);
    insert.bind(3, static_cast<int64_t>(request.report_count));
    insert.bind(4, request.event_time);
    insert.bind(5, content.data(), static_cast<int>(content.size()));
    insert.bind(6, 0);
    insert.bind(7, running);
    insert.exec();
    if (in_transaction_ && !fail_this_commit_ && commit_faults_for_testing_ > 0) {
      --commit_faults_for_testing_;
      fail_this_commit_ = true;
    }
    // The connection's own last insert; no other thread uses it.
    if (id != nullptr) *id = db_->getLastInsertRowid();
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db query error:" << e.what();
    return false;
  }
  return true;
}

bool RequestStorage::DeleteRequest(int64_t id) {
  if (!db_) return false;
  try {
    return db_->exec("DELETE FROM farsel_events WHERE id=" + std::to_string(id)) == 1;
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db query error:" << e.what();
    return false;
  }
}

bool RequestStorage::Update(const FarselRequest& request, bool park, const char* function) {
  if (!db_) return false;
  const std::string content = Farsel::ParamsToJson(request.params);
  std::string sql = "UPDATE farsel_events SET event_content = ?, report_count = ?, last_upload_failed_time = ?";
  if (park) sql += ", running = ?";
  sql += " WHERE id=" + std::to_string(request.id);
  try {
    SQLite::Statement update(*db_, sql);
    update.bind(1, content.data(), static_cast<int>(content.size()));
    update.bind(2, static_cast<int64_t>(request.report_count));
    update.bind(3, static_cast<int64_t>(static_cast<uint32_t>(hooks_.now_seconds())));
    if (park) update.bind(4, 0);
    update.exec();
    if (park && in_transaction_ && !fail_this_commit_ && park_commit_faults_for_testing_ > 0) {
      --park_commit_faults_for_testing_;
      fail_this_commit_ = true;
    }
  } catch (const SQLite::Exception& e) {
    // The log names the caller, not this helper.
    Farsel::LogStream(Farsel::kError, __FILE__, function, __LINE__) << "db query error:" << e.what();
    return false;
  }
  return true;
}

bool RequestStorage::UpdateRequest(const FarselRequest& request) {
  return Update(request, false, "bool RequestStorage::UpdateRequest(const FarselRequest&)");
}

bool RequestStorage::UpdateFailedRequest(const FarselRequest& request) {
  return Update(request, true, "bool RequestStorage::UpdateFailedRequest(const FarselRequest&)");
}

std::string RequestStorage::BuildLoadQuery(uint32_t now) {
  return "SELECT * FROM farsel_events WHERE running = 0 AND  ( report_count < 10 OR  ( " + std::to_string(now) +
         " - last_upload_failed_time )  >  POWER(  ( report_count - 3 + 1 ) ,  2  )  )  ORDER BY priority DESC  , "
         "id ASC  , report_count DESC  LIMIT 10";
}

std::vector<std::shared_ptr<FarselRequest>> RequestStorage::LoadPendingRequests() {
  std::vector<std::shared_ptr<FarselRequest>> batch;
  if (!db_) return batch;
  const uint32_t now = static_cast<uint32_t>(hooks_.now_seconds());
  try {
    // IMMEDIATE: the marks need the write lock, and a read transaction that
    // asks for it later fails at once when another process wrote meanwhile.
    SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement query(*db_, BuildLoadQuery(now));
    SQLite::Statement mark(*db_, "UPDATE farsel_events SET running=? WHERE id=?");
    std::vector<int64_t> unreadable;
    while (query.executeStep()) {
      const int64_t id = query.getColumn(0).getInt64();
      const SQLite::Column content = query.getColumn(5);
      const auto params = Farsel::ParamsFromJson(
          std::string_view(static_cast<const char*>(content.getBlob()), static_cast<size_t>(content.getBytes())));
      if (!params) {
        FARSEL_LOG(Farsel::kError) << "LoadPendingRequests json parse error - " << id;
        unreadable.push_back(id);
        continue;
      }
      std::shared_ptr<FarselRequest> request = hooks_.build(query.getColumn(1).getString(), *params);
      request->id = id;
      request->priority = static_cast<int32_t>(query.getColumn(2).getInt64());
      request->report_count = static_cast<uint32_t>(query.getColumn(3).getInt64());
      request->event_time = query.getColumn(4).getInt64();
      request->load_time = hooks_.now_ms();
      mark.bind(1, 1);
      mark.bind(2, id);
      mark.exec();
      mark.reset();
      hooks_.add_reload_params(*request);
      batch.push_back(std::move(request));
    }
    // Set aside after the walk: changing rows under a running query may show
    // them to it again.
    for (const int64_t id : unreadable) {
      mark.bind(1, kSetAside);
      mark.bind(2, id);
      mark.exec();
      mark.reset();
    }
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "LoadPendingRequests db error:" << e.what();
    // The transaction's guard rolled the marks back, so these rows are parked
    // again; holding them too would let a later reload, here or in another
    // process, send them a second time.
    batch.clear();
  }
  return batch;
}

void RequestStorage::BeginWrites() {
  if (!db_ || in_transaction_) return;
  try {
    // IMMEDIATE takes the write lock now, under the busy time-out; a deferred
    // transaction that later needs it can fail at once.
    db_->exec("BEGIN IMMEDIATE");
    in_transaction_ = true;
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db query error:" << e.what();
  }
}

bool RequestStorage::EndWrites() {
  if (!db_ || !in_transaction_) return true;
  in_transaction_ = false;
  try {
    if (std::exchange(fail_this_commit_, false)) throw SQLite::Exception("commit refused for a test", SQLITE_IOERR);
    db_->exec("COMMIT");
  } catch (const SQLite::Exception& e) {
    FARSEL_LOG(Farsel::kError) << "db query error:" << e.what();
    try {
      db_->exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
    }
    return false;
  }
  return true;
}
