#include "farsel_sdk/src/report/transport/transport_mgr.h"

#include <algorithm>
#include <utility>

#include "farsel_sdk/src/report/request/farsel_request.h"
#include "farsel_sdk/src/report/storage/storage.h"
#include "farsel_sdk/src/report/utils/log/log.h"

namespace {

// While stopping, a pass with uploads in hand waits this long at most for
// their outcome before it looks at the incoming list again.
constexpr std::chrono::milliseconds kDrainPoll{10};

std::optional<TransportMgr::Options>& InstanceOptions() {
  static std::optional<TransportMgr::Options> options;
  return options;
}

}  // namespace

void TransportMgr::SetInstanceOptions(Options options) { InstanceOptions() = std::move(options); }

TransportMgr& TransportMgr::GetInstance() {
  // Destroyed at exit, which stops it when the program did not.
  static TransportMgr manager{InstanceOptions().value_or(Options{})};
  return manager;
}

TransportMgr::TransportMgr(Options options)
    : options_(std::move(options)), sender_(options_.sender ? options_.sender : DefaultSender()) {}

TransportMgr::~TransportMgr() {
  // A manager that never started has nothing to drain.
  if (started_) Stop();
  // A worker that ran Stop itself still posts its outcome here.
  pool_.Join();
  if (main_thread_.joinable()) main_thread_.detach();  // only when destroyed on the main thread
}

void TransportMgr::Start() {
  {
    std::lock_guard lock(stop_mutex_);
    if (started_) return;  // running, or stopped: there is no restart
    running = true;
    started_ = true;
    config_ = options_.config ? *options_.config : FarselClient::config();
    main_thread_ = std::thread([this] { Run(); });
    main_thread_id_ = main_thread_.get_id();
    pool_.Start(options_.worker_count);
  }
  std::unique_lock state(state_mutex_);
  state_changed_.wait(state, [this] { return loop_started_; });
}

void TransportMgr::Stop() {
  if (std::this_thread::get_id() == main_thread_id_.load()) {
    // On the main thread itself nothing can be waited for: the loop ends
    // after this pass, and a later Stop (or the destructor) finishes.
    running = false;
    exit_requested_ = true;
    return;
  }
  std::unique_lock lock(stop_mutex_, std::defer_lock);
  if (UploadWorkerPool::OnWorkerThread()) {
    // A stop under way on another thread waits for the workers, this one
    // included: the worker only asks for the stop and goes back to its task.
    if (!lock.try_lock()) {
      running = false;
      return;
    }
  } else {
    lock.lock();
  }
  if (stopped_) return;
  running = false;
  {
    std::unique_lock state(state_mutex_);
    state_changed_.notify_all();
    state_changed_.wait_for(state, std::chrono::milliseconds(std::max(config_.stop_wait_ms, 0)),
                            [this] { return drained_ || loop_ended_; });
  }
  exit_requested_ = true;
  {
    std::lock_guard state(state_mutex_);
    state_changed_.notify_all();
  }
  // The wait is over. The workers start no queued upload (nor a retry the
  // main thread still dispatches): each would wait out its own receive
  // time-out against a silent server. Then the uploads still waiting for a
  // server end now, each as a failed attempt, and one that a worker had
  // taken just before fails at its connect. Every request not delivered is
  // held by the lists and parked below.
  pool_.Close();
  if (sender_->CutUploads() > 0) FARSEL_LOG(Farsel::kInfo) << "stop: uploads in hand cut";
  if (main_thread_.joinable()) main_thread_.join();
  pool_.Stop();
  sender_->ResumeUploads();
  ReleaseHeldRequests();
  stopped_ = true;
}

void TransportMgr::ReleaseHeldRequests() {
  // The main thread has ended, so the store and the lists are this thread's
  // now.
  const std::vector<Task> tasks = TakeTasks();
  if (!storage_) return;
  // Uploads delivered after the loop ended would otherwise keep their rows
  // and be sent again by the next run; failed ones are parked.
  for (const Task& task : tasks) {
    std::erase(in_flight_, task.request);
    if (task.succeeded) {
      if (task.request->id != 0) deletes_.push_back(task.request->id);
    } else {
      Park(task.request);
    }
  }
  // What the run still holds goes back to the store for the next run now,
  // rather than when the session's next first process releases it.
  for (const auto& request : in_flight_) Park(request);
  for (const auto& request : pending_) Park(request);
  CommitWrites(true);
  in_flight_.clear();
  pending_.clear();
}

bool TransportMgr::drained() {
  std::lock_guard state(state_mutex_);
  return drained_;
}

void TransportMgr::AddRequest(std::shared_ptr<FarselRequest> request) {
  bool first = false;
  {
    std::lock_guard lock(incoming_mutex_);
    first = incoming_.empty();
    incoming_.push_back(std::move(request));
  }
  // Later ones find the main thread woken already; while it has plenty in
  // hand, its next pass takes the event without a wake-up.
  if (first && (RunningLow() || !running)) Wake();
}

void TransportMgr::PostSucceed(std::shared_ptr<FarselRequest> request) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back({std::move(request), true});
  }
  --in_hand_;
  if (RunningLow() || !running) Wake();
}

void TransportMgr::PostFailed(std::shared_ptr<FarselRequest> request) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back({std::move(request), false});
  }
  --in_hand_;
  Wake();
}

bool TransportMgr::RunningLow() const { return in_hand_.load() <= static_cast<int64_t>(kUploadsAhead / 4); }

void TransportMgr::Wake() {
  std::lock_guard state(state_mutex_);
  wake_ = true;
  if (waiting_) state_changed_.notify_all();
}

std::vector<TransportMgr::Task> TransportMgr::TakeTasks() {
  std::lock_guard lock(task_mutex_);
  return std::exchange(tasks_, {});
}

void TransportMgr::WaitForWork(std::chrono::milliseconds timeout, bool was_running) {
  std::unique_lock state(state_mutex_);
  waiting_ = true;
  state_changed_.wait_for(state, timeout,
                          [this, was_running] { return wake_ || exit_requested_ || (was_running && !running); });
  waiting_ = false;
  wake_ = false;
}

void TransportMgr::Run() {
  InitDB();
  {
    std::lock_guard state(state_mutex_);
    loop_started_ = true;
  }
  state_changed_.notify_all();
  while (true) {
    RunTasks(TakeTasks());
    const bool still_running = running;
    SaveIncomingRequests();
    // The uploads go out first and run while the commit syncs the journal
    // (a request delivered before its row is committed is at worst sent
    // again, never lost). Committed before any wait: a crash loses at most
    // what was handed over since the last commit, and other processes on
    // the store are not kept waiting for its lock.
    DispatchPending();
    CommitWrites(!still_running);
    LoadPendingRequests(still_running);
    DispatchPending();
    if (!still_running) {
      // A stop was asked for: no pause, and no reload but a backlog's.
      if (pending_.empty() && in_flight_.empty()) {
        {
          std::lock_guard lock(incoming_mutex_);
          if (!incoming_.empty()) continue;
        }
        std::lock_guard state(state_mutex_);
        drained_ = true;
        state_changed_.notify_all();
        break;
      }
      WaitForWork(kDrainPoll, false);
    } else {
      WaitForWork(options_.pass_interval, true);
    }
    if (exit_requested_) break;
  }
  StoreLeftOvers();
  std::lock_guard state(state_mutex_);
  loop_ended_ = true;
  state_changed_.notify_all();
}

void TransportMgr::BeginWrite() {
  if (writes_open_) return;
  storage_->BeginWrites();
  writes_open_ = true;
}

void TransportMgr::CommitWrites(bool flush) {
  if (!storage_) return;
  const bool deletes_due =
      !deletes_.empty() &&
      (flush || in_flight_.empty() || std::chrono::steady_clock::now() - deletes_since_ >= options_.pass_interval);
  // Parks that a failed commit or write undid are due at once: until they
  // are made, their rows stay marked held and no reload of this run or any
  // other process sends them.
  if (!writes_open_ && !deletes_due && parks_due_.empty()) return;
  BeginWrite();
  for (auto& request : std::exchange(parks_due_, {})) Park(request);
  std::vector<int64_t> deletes = std::exchange(deletes_, {});
  for (const int64_t id : deletes) storage_->DeleteRequest(id);
  writes_open_ = false;
  if (!storage_->EndWrites()) {
    // Rolled back: the rows inserted since the last commit are gone, and
    // SQLite gives their ids to later inserts. A request keeping one would
    // later delete or update another event's row.
    std::vector<int64_t> void_ids;
    for (const auto& request : span_records_) {
      void_ids.push_back(request->id);
      request->id = 0;
    }
    // The other delivered rows are still there: deleted with the next commit.
    for (const int64_t id : deletes) {
      if (std::find(void_ids.begin(), void_ids.end(), id) == void_ids.end()) deletes_.push_back(id);
    }
    if (!deletes_.empty()) deletes_since_ = std::chrono::steady_clock::now();
    // The span's parks are undone too (a request whose row went with the
    // span gets a new one): made again with the next commit.
    for (auto& request : span_parks_) {
      if (std::find(parks_due_.begin(), parks_due_.end(), request) == parks_due_.end()) {
        parks_due_.push_back(std::move(request));
      }
    }
  }
  span_parks_.clear();
  span_records_.clear();
}

void TransportMgr::Record(const std::shared_ptr<FarselRequest>& request, int running) {
  BeginWrite();
  int64_t id = 0;
  request->id = storage_->RecordRequest(*request, running, &id) ? id : 0;
  if (request->id != 0) span_records_.push_back(request);
}

void TransportMgr::Park(const std::shared_ptr<FarselRequest>& request) {
  BeginWrite();
  // A request whose row was never stored (or was lost with a failed commit)
  // gets one now, so that it outlives the run.
  const bool parked =
      request->id != 0 ? storage_->UpdateFailedRequest(*request) : storage_->RecordRequest(*request, 0, nullptr);
  if (parked) {
    span_parks_.push_back(request);
  } else {
    // Its row (if any) is still marked held: parked again with the next
    // commit.
    parks_due_.push_back(request);
  }
}

void TransportMgr::InitDB() {
  if (config_.storage_enabled == 0) return;
  storage_ = options_.make_storage ? options_.make_storage() : std::make_unique<RequestStorage>();
  // A write that meets another process's lock waits for it, but not past
  // the stop's wait for the queue: the stop never waits out a lock.
  storage_->SetLockPause([this](std::chrono::milliseconds pause) {
    std::unique_lock state(state_mutex_);
    return state_changed_.wait_for(state, pause, [this] { return exit_requested_.load(); });
  });
  if (!storage_->Init(config_.db_path, config_)) {
    FARSEL_LOG(Farsel::kError) << "Storage init failed";
    storage_.reset();
  }
}

void TransportMgr::RunTasks(std::vector<Task> tasks) {
  for (const Task& task : tasks) {
    if (task.succeeded) {
      HandleSucceededRequest(task.request);
    } else {
      HandleFailedRequest(task.request);
    }
  }
}

void TransportMgr::SaveIncomingRequests() {
  std::vector<std::shared_ptr<FarselRequest>> incoming;
  {
    std::lock_guard lock(incoming_mutex_);
    incoming.swap(incoming_);
  }
  for (auto& request : incoming) {
    if (storage_) Record(request, 1);
    // A request that could not be stored is still sent.
    pending_.push_back(std::move(request));
  }
}

void TransportMgr::LoadPendingRequests(bool still_running) {
  if (!storage_) return;
  // The first reload comes at once, a stop already asked for or not: a short
  // run (an installer's lives well under a second) must deliver what
  // earlier runs stored. Afterwards every reload interval, and at once again
  // while the last batch came back full and nothing has failed since (a
  // backlog being worked off, also during the stop's drain).
  if (!still_running && !backlog_ && last_reload_) return;
  const auto now = std::chrono::steady_clock::now();
  if (last_reload_ && !backlog_ && now - *last_reload_ < options_.reload_interval) return;
  // With the workers busy the reload waits for the first pass that finds
  // one free, instead of a whole interval more.
  const auto free_workers = static_cast<int64_t>(options_.worker_count) - static_cast<int64_t>(in_flight_.size());
  if (free_workers <= static_cast<int64_t>(pending_.size())) return;
  last_reload_ = now;
  std::vector<std::shared_ptr<FarselRequest>> batch = storage_->LoadPendingRequests();
  backlog_ = batch.size() == static_cast<size_t>(RequestStorage::kBatchSize);
  for (auto& request : batch) pending_.push_back(std::move(request));
}

void TransportMgr::DispatchPending() {
  // Queued in the pool ahead of need, so that each worker goes on to the
  // next upload by itself; the workers are what bounds the uploads under
  // way. One lock and one wake-up for the lot.
  std::vector<UploadWorkerPool::Task> uploads;
  while (!pending_.empty() && in_flight_.size() < kUploadsAhead) {
    in_flight_.push_back(std::move(pending_.front()));
    pending_.pop_front();
    const std::shared_ptr<FarselRequest>& request = in_flight_.back();
    // Handed over or reloaded while no session key could be made: packed
    // now, and failed as an attempt when it still cannot be.
    if (request->frame.empty()) sender_->Pack(*request);
    ++in_hand_;
    uploads.emplace_back([this, sender = sender_, request] { sender->Run(*this, request); });
  }
  pool_.PushAll(std::move(uploads));
}

void TransportMgr::Dispatch(const std::shared_ptr<FarselRequest>& request, bool retry) {
  ++in_hand_;
  UploadWorkerPool::Task upload = [this, sender = sender_, request] { sender->Run(*this, request); };
  if (retry) {
    pool_.PushFront(std::move(upload));
  } else {
    pool_.Push(std::move(upload));
  }
}

void TransportMgr::HandleSucceededRequest(const std::shared_ptr<FarselRequest>& request) {
  // Deleted with the next commit.
  if (storage_ && request->id != 0) {
    if (deletes_.empty()) deletes_since_ = std::chrono::steady_clock::now();
    deletes_.push_back(request->id);
  }
  RemoveRunning(request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::HandleFailedRequest(const std::shared_ptr<FarselRequest>& request) {
  backlog_ = false;  // no fast reloads while uploads fail
  request->params["report_count"] = std::to_string(request->report_count);
  sender_->Pack(*request);
  // Traced before the retry is dispatched: from then on a worker changes it.
  utils::LogRequest("Request_Failed", *request);
  if (request->report_count < kAttemptsInARow) {
    if (storage_) {
      BeginWrite();
      storage_->UpdateRequest(*request);
    }
    Dispatch(request, true);  // it stays in flight
  } else {
    RemoveRunning(request);
    // Parked for a later reload; without a store the request is gone.
    if (storage_) Park(request);
  }
}

void TransportMgr::RemoveRunning(const std::shared_ptr<FarselRequest>& request) {
  // By identity: requests that were never stored all have id 0.
  const auto it = std::find(in_flight_.begin(), in_flight_.end(), request);
  if (it != in_flight_.end()) in_flight_.erase(it);
}

void TransportMgr::StoreLeftOvers() {
  std::vector<std::shared_ptr<FarselRequest>> incoming;
  {
    std::lock_guard lock(incoming_mutex_);
    incoming.swap(incoming_);
  }
  if (!storage_) return;
  if (!incoming.empty()) BeginWrite();
  for (const auto& request : incoming) storage_->RecordRequest(*request, 0, nullptr);
  CommitWrites(true);
}
