// The delivery engine of the reporting SDK. The client API hands each event
// over as a request (AddRequest); the manager's main thread records it in the
// request store, hands it to the upload workers, tries a failed upload again
// at once until three attempts were made, then parks it in the store, and
// reloads parked and left-over rows every few seconds. Stop drains what the
// manager holds within the configured stop wait.
//
// Threads: reporting threads only append to the incoming list; the workers
// only upload and post the outcome (PostSucceed, PostFailed); every store
// call and all bookkeeping happen on the main thread.
//
// Throughput: the main thread hands the workers up to kUploadsAhead requests
// at a time through the pool's queue, so a worker goes from one upload to the
// next without waiting for the main thread, whose pass may be in a journal
// sync; there are never more uploads under way than workers. A pass's store
// writes (the events handed over since the last commit, updates, parks) go in
// one transaction committed before the loop waits, so one sync covers every
// event that arrived during the previous one. Deletes of delivered rows ride
// in the next commit, or are committed on their own when nothing is left in
// hand, after a pass interval, or at the stop (a crash before that sends the
// event again; it never loses it). The main thread is woken when a failure
// is posted, when the requests in hand run low (kUploadsAhead / 4), when an
// event is handed over while they are low, and at a stop; otherwise it looks
// every pass interval.
//
// One manager per process (GetInstance); tests make their own with Options
// (a sender double, a worker count, shorter intervals). Stop may be called
// from any thread, the manager's own included, and more than once; there is
// no restart after Stop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/transport/upload_worker_pool.h"

class FarselRequest;
class RequestStorage;

class TransportMgr {
 public:
  static constexpr uint32_t kAttemptsInARow = 3;
  // Requests handed to the pool and not yet finished, at most.
  static constexpr size_t kUploadsAhead = 256;

  // One posted outcome of an attempt.
  struct Task {
    std::shared_ptr<FarselRequest> request;
    bool succeeded = false;
  };

  // What the manager does to a request: one upload attempt, which ends by
  // posting its outcome to the given manager, and packing its frame again
  // after a failure. The default sender is the request's own upload.
  class Sender {
   public:
    virtual ~Sender() = default;
    virtual void Run(TransportMgr& manager, const std::shared_ptr<FarselRequest>& request) = 0;
    virtual void Pack(FarselRequest& request) = 0;
    // Ends the uploads under way at once (each then posts a failure) and
    // fails every upload that starts later, until ResumeUploads; the number
    // cut.
    virtual size_t CutUploads() { return 0; }
    virtual void ResumeUploads() {}
  };
  static std::shared_ptr<Sender> DefaultSender();

  struct Options {
    // Read at Start: storage_enabled, db_path, stop_wait_ms. Unset: the
    // SDK's active configuration.
    std::optional<FarselConfig> config;
    int worker_count = UploadWorkerPool::WorkerCountFor(std::thread::hardware_concurrency());
    std::chrono::milliseconds pass_interval{300};
    std::chrono::milliseconds reload_interval{5000};
    std::shared_ptr<Sender> sender;  // null: DefaultSender()
    // Makes the (not yet opened) store; null: a RequestStorage with its
    // default hooks.
    std::function<std::unique_ptr<RequestStorage>()> make_storage;
  };

  static TransportMgr& GetInstance();
  // Options for the process's manager instead of the defaults; only before
  // the first GetInstance (a test program's shorter reload interval).
  static void SetInstanceOptions(Options options);

  explicit TransportMgr(Options options);
  // Stops a manager that was started and not stopped.
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the main thread and the workers and returns once the store is
  // open (or storage is off or failed). No effect when running or stopped.
  void Start();
  // Stops: waits at most stop_wait_ms for the queue to drain, then ends the
  // main thread and the workers: no queued upload starts any more, the
  // uploads in hand are cut, and the requests still held (queued, cut or
  // pending) are parked in the store for the next run. From the end of that
  // wait on, a store write that meets another process's lock fails at once
  // instead of waiting for it (a row left marked as held is released by the
  // session's next first process). From an upload worker while
  // another thread is stopping, it only asks for the stop and returns.
  void Stop();

  // The hand-over from the client API: appended to the incoming list, picked
  // up by the next pass. Requests added after Stop stay there unsent.
  void AddRequest(std::shared_ptr<FarselRequest> request);

  // The outcome of an attempt, from the worker that made it.
  void PostSucceed(std::shared_ptr<FarselRequest> request);
  void PostFailed(std::shared_ptr<FarselRequest> request);
  // The outcomes posted and not yet handled, oldest first; the list is left
  // empty. The main thread handles them this way; a test that runs uploads
  // without a started manager reads them with it.
  std::vector<Task> TakeTasks();

  // True from Start until Stop; uploads made while it is clear (the shutdown
  // drain) wait less.
  std::atomic<bool> running{false};

  // Whether the last stop found nothing left to send.
  bool drained();

 private:
  void Run();
  void InitDB();
  void RunTasks(std::vector<Task> tasks);
  void SaveIncomingRequests();
  void LoadPendingRequests(bool still_running);
  void DispatchPending();
  // A retry goes ahead of the queued uploads: it is due at once.
  void Dispatch(const std::shared_ptr<FarselRequest>& request, bool retry = false);
  void HandleSucceededRequest(const std::shared_ptr<FarselRequest>& request);
  void HandleFailedRequest(const std::shared_ptr<FarselRequest>& request);
  void RemoveRunning(const std::shared_ptr<FarselRequest>& request);
  void StoreLeftOvers();
  // Opens the pass's write transaction (once) before a write.
  void BeginWrite();
  // Commits the pass's writes with the deletes that wait and the parks that
  // failed before; without writes, commits the waiting deletes only when
  // they are due (nothing in hand, a pass interval old) or `flush`, and
  // parks that failed at once. When the commit fails, the requests inserted
  // since the last one are no longer stored (id 0), and the other deletes
  // and the span's parks are made by the next commit.
  void CommitWrites(bool flush);
  // Inserts the request with the running value and notes it for CommitWrites.
  void Record(const std::shared_ptr<FarselRequest>& request, int running);
  // Stores the request parked (running 0): its row updated, or a new row
  // when it has none. A park that fails is made again with the next commit.
  void Park(const std::shared_ptr<FarselRequest>& request);
  // At the end of Stop: outcomes posted after the loop ended are applied,
  // and the requests still held are parked for the next run.
  void ReleaseHeldRequests();
  // Wakes the main thread (at once, or at its next wait).
  void Wake();
  // Whether the requests in hand are few enough that the main thread should
  // hand out more.
  bool RunningLow() const;
  // Waits until woken, the loop must end, a stop is asked for (when it was
  // running) or the time passes.
  void WaitForWork(std::chrono::milliseconds timeout, bool was_running);

  const Options options_;
  FarselConfig config_;
  std::shared_ptr<Sender> sender_;
  UploadWorkerPool pool_;

  std::mutex stop_mutex_;  // one Stop at a time
  bool stopped_ = false;
  std::atomic<bool> started_{false};
  std::atomic<bool> exit_requested_{false};
  std::thread main_thread_;
  std::atomic<std::thread::id> main_thread_id_{};

  // Wakes the main thread (posted outcomes, Stop) and Start and Stop
  // (loop started, queue drained, loop ended).
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool loop_started_ = false;
  bool drained_ = false;
  bool loop_ended_ = false;
  bool wake_ = false;                 // the main thread has work to look at
  std::atomic<bool> waiting_{false};  // the main thread waits in WaitForWork
  // Uploads dispatched and not yet posted back (counted by Dispatch and the
  // posts; read without a lock).
  std::atomic<int64_t> in_hand_{0};

  std::mutex task_mutex_;
  std::vector<Task> tasks_;

  std::mutex incoming_mutex_;
  std::vector<std::shared_ptr<FarselRequest>> incoming_;

  // Main thread only.
  std::deque<std::shared_ptr<FarselRequest>> pending_;
  std::vector<std::shared_ptr<FarselRequest>> in_flight_;
  std::unique_ptr<RequestStorage> storage_;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  bool backlog_ = false;  // the last reload filled its batch and nothing failed since
  std::vector<std::shared_ptr<FarselRequest>> span_records_;  // inserted since the last commit
  bool writes_open_ = false;                                  // the pass's transaction is open
  std::vector<int64_t> deletes_;                              // rows of delivered requests, not yet deleted
  std::chrono::steady_clock::time_point deletes_since_;       // when the oldest of them was delivered
  std::vector<std::shared_ptr<FarselRequest>> span_parks_;    // parked since the last commit
  std::vector<std::shared_ptr<FarselRequest>> parks_due_;     // parks undone, made with the next commit
};
