// The reporting SDK's queue of event requests in SQLite, so that events not
// yet delivered survive the process: the table farsel_events in
// "fq_<app key>_0e.db". The transport manager is the only user and calls it
// from its main thread only.
//
// A row's `running` column: 1 while a process holds the request in memory,
// 0 when it is parked (after failed attempts, at shutdown, or released at the
// start of the session's first process), and -1 when its stored content
// cannot be read: such a row is set aside, kept for inspection but never
// loaded again. Only rows with 0 are loaded, by LoadPendingRequests, in
// batches of at most 10 (highest priority first, then oldest), with a
// back-off once a row has failed 10 times: it is eligible again only when
// more than (report_count - 2)^2 seconds have passed since its last failure.
//
// Several processes may share the file: the WAL journal lets them read side
// by side, their writes wait for each other instead of failing (in pauses
// that the host's stop, Farsel::SetFileLockPause, and the transport's,
// SetLockPause, end; a wait past about a second names the store held once,
// Farsel::SetFileLockWaitHandler), and the session lock
// (session_lock.h; in the user's runtime folder, else beside the store)
// decides who releases rows.
// Every operation logs its failure to the SDK log and returns false (or a
// short batch); nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "farsel_sdk/src/report/farsel_client.h"

namespace SQLite {
class Database;
}

namespace Farsel {
class SessionLock;
}

class FarselRequest;

class RequestStorage {
 public:
  static constexpr int kBatchSize = 10;
  static constexpr int kBusyTimeoutMs = 5000;

  // What the store needs of its surroundings; tests replace them.
  struct Hooks {
    // Seconds since 1970; the back-off and the failure stamps use it.
    std::function<int64_t()> now_seconds;
    // Milliseconds since 1970, stamped on reloaded requests as load_time.
    std::function<int64_t()> now_ms;
    // Builds a request from a stored row's event code and parameters (with
    // its uploader and packed frame), and adds the reload marks to a rebuilt
    // request.
    std::function<std::shared_ptr<FarselRequest>(std::string, Farsel::ParamMap)> build;
    std::function<void(FarselRequest&)> add_reload_params;
    // The user's runtime folder for the session lock; empty: the lock sits
    // in the store's folder.
    std::string runtime_folder;
    // How long, in all, a statement waits for the lock of another process's
    // write before it fails.
    std::chrono::milliseconds lock_wait{kBusyTimeoutMs};
  };
  static Hooks DefaultHooks();

  RequestStorage();
  explicit RequestStorage(Hooks hooks);
  ~RequestStorage();
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // Opens (creating) the database in the folder db_path (the default folder
  // when empty), checks it, creates the table and, as the session's first
  // process, releases the rows that ended processes held. A file SQLite
  // finds damaged (corrupt, not a database) is moved aside to
  // "<file>.corrupt-<unix seconds>" (logged) and a fresh store begun.
  bool Init(const std::string& db_path, const FarselConfig& config);

  // One pause of a statement's wait for the lock of another process's
  // write: waits at most the time given and answers true when the wait is
  // to be given up at once (the statement then fails, as at the end of
  // lock_wait). Unset, the pauses are plain sleeps; the transport's end
  // with its stop. While the host has its own stop (Farsel::SetFileLockPause)
  // that is the pause, and this one is only asked, with 0, after it. Set
  // before Init; called on the thread using the store.
  using LockPause = std::function<bool(std::chrono::milliseconds)>;
  void SetLockPause(LockPause pause) { lock_pause_ = std::move(pause); }

  // Inserts the request with the given running value; its row id in *id.
  bool RecordRequest(const FarselRequest& request, int running, int64_t* id);
  // True when exactly one row went.
  bool DeleteRequest(int64_t id);
  // Stores content and count and stamps the failure time (to be tried again).
  bool UpdateRequest(const FarselRequest& request);
  // The same, and parks the row (running 0).
  bool UpdateFailedRequest(const FarselRequest& request);
  // The next batch of parked rows, each marked running 1 and rebuilt. Rows
  // whose content cannot be read are set aside (running -1) and logged with
  // their id. When the batch cannot be completed its marks are rolled back
  // and nothing is returned: the rows stay parked for a later reload.
  std::vector<std::shared_ptr<FarselRequest>> LoadPendingRequests();

  // Groups the writes until EndWrites into one transaction, so a pass of the
  // transport costs one sync of the journal instead of one per row. When the
  // transaction cannot begin, writes go one by one. EndWrites is false when
  // the commit failed: the span's writes were rolled back, so the ids its
  // inserts gave are void (SQLite hands them out again).
  void BeginWrites();
  bool EndWrites();
  // Tests only: the commits of the next `count` write groups that insert a
  // row fail.
  void FailCommitsForTesting(int count) { commit_faults_for_testing_ = count; }
  // Tests only: the commits of the next `count` write groups that park a
  // row fail.
  void FailParkCommitsForTesting(int count) { park_commit_faults_for_testing_ = count; }

  bool CreateTableIfNotExist();
  bool UpdateRequestState();

  // The folder: db_path, else <app data>/Corvane/farsel (created), else
  // empty (the file name then stands alone). GetDbFilePath adds '/' and the
  // file name "fq_<app key>_0e.db".
  static std::string GetDefaultFolder(const std::string& db_path);
  static std::string GetDbFilePath(const std::string& folder, const std::string& app_key);
  // The reload query for the time `now` (seconds since 1970, low 32 bits).
  static std::string BuildLoadQuery(uint32_t now);

 private:
  bool Open(const std::string& path);
  // SQLite's busy handler: non-zero to try again. A wait that passes about
  // a second names the store held (Farsel::SetFileLockWaitHandler).
  static int OnBusy(void* store, int count);
  // One pause of that wait, ended early by the host's stop
  // (Farsel::SetFileLockPause) or the transport's (SetLockPause); true when
  // the wait is to be given up.
  bool PauseUnlessStopped(std::chrono::milliseconds pause) const;
  bool Update(const FarselRequest& request, bool park, const char* function);

  Hooks hooks_;
  LockPause lock_pause_;
  std::string app_key_;
  std::string folder_;
  std::string path_;    // the store's file, once Init has it
  int last_error_ = 0;  // SQLite code of the last failure of Open
  std::atomic<int> commit_faults_for_testing_{0};
  std::atomic<int> park_commit_faults_for_testing_{0};
  bool fail_this_commit_ = false;
  std::shared_ptr<SQLite::Database> db_;
  std::unique_ptr<Farsel::SessionLock> session_lock_;
  bool in_transaction_ = false;
};
