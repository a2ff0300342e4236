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
// The store's writes of several passes go into one transaction, synced at
// least this often (and whenever the loop runs out of work or stops): a pass
// per finished upload would otherwise wait for a sync of the journal each
// time. A crash loses at most the writes of this span, as it loses the
// events handed over since the last pass; a delivery whose delete is lost is
// sent again.
constexpr std::chrono::milliseconds kCommitEvery{100};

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
  if (main_thread_.joinable()) main_thread_.join();
  pool_.Stop();
  // The main thread has ended, so the store is this thread's now. Uploads
  // that were delivered after the loop ended would otherwise keep their rows
  // and be sent again by the next run.
  for (const Task& task : TakeTasks()) {
    if (task.succeeded && storage_) storage_->DeleteRequest(task.request->id);
  }
  stopped_ = true;
}

bool TransportMgr::drained() {
  std::lock_guard state(state_mutex_);
  return drained_;
}

void TransportMgr::AddRequest(std::shared_ptr<FarselRequest> request) {
  std::lock_guard lock(incoming_mutex_);
  incoming_.push_back(std::move(request));
}

void TransportMgr::PostSucceed(std::shared_ptr<FarselRequest> request) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back({std::move(request), true});
  }
  std::lock_guard state(state_mutex_);
  state_changed_.notify_all();
}

void TransportMgr::PostFailed(std::shared_ptr<FarselRequest> request) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back({std::move(request), false});
  }
  std::lock_guard state(state_mutex_);
  state_changed_.notify_all();
}

std::vector<TransportMgr::Task> TransportMgr::TakeTasks() {
  std::lock_guard lock(task_mutex_);
  return std::exchange(tasks_, {});
}

void TransportMgr::WaitForWork(std::chrono::milliseconds timeout, bool was_running) {
  std::unique_lock state(state_mutex_);
  state_changed_.wait_for(state, timeout, [this, was_running] {
    if (exit_requested_ || (was_running && !running)) return true;
    std::lock_guard lock(task_mutex_);
    return !tasks_.empty();
  });
}

void TransportMgr::Run() {
  InitDB();
  {
    std::lock_guard state(state_mutex_);
    loop_started_ = true;
  }
  state_changed_.notify_all();
  while (true) {
    if (storage_) storage_->BeginWrites();
    RunTasks(TakeTasks());
    const bool still_running = running;
    SaveIncomingRequests();
    DispatchPending();
    CommitWrites(!still_running || (pending_.empty() && in_flight_.empty()));
    if (still_running) LoadPendingRequests();
    DispatchPending();
    if (!still_running) {
      // A stop was asked for: no reload and no pause, only the drain.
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

void TransportMgr::CommitWrites(bool now) {
  if (!storage_) return;
  const auto clock = std::chrono::steady_clock::now();
  if (!now && clock - last_commit_ < kCommitEvery) return;
  storage_->EndWrites();
  last_commit_ = clock;
}

void TransportMgr::InitDB() {
  if (config_.storage_enabled == 0) return;
  storage_ = options_.make_storage ? options_.make_storage() : std::make_unique<RequestStorage>();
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
    if (storage_) {
      int64_t id = 0;
      request->id = storage_->RecordRequest(*request, 1, &id) ? id : 0;
    }
    // A request that could not be stored is still sent.
    pending_.push_back(std::move(request));
  }
}

void TransportMgr::LoadPendingRequests() {
  if (!storage_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!last_reload_) last_reload_ = now;
  if (now - *last_reload_ < options_.reload_interval) return;
  last_reload_ = now;
  const size_t free_workers = static_cast<size_t>(options_.worker_count) - in_flight_.size();
  if (free_workers <= pending_.size()) return;
  storage_->EndWrites();  // the reload is a transaction of its own
  last_commit_ = now;
  for (auto& request : storage_->LoadPendingRequests()) pending_.push_back(std::move(request));
}

void TransportMgr::DispatchPending() {
  while (!pending_.empty() && in_flight_.size() < static_cast<size_t>(options_.worker_count)) {
    in_flight_.push_back(std::move(pending_.front()));
    pending_.pop_front();
    Dispatch(in_flight_.back());
  }
}

void TransportMgr::Dispatch(const std::shared_ptr<FarselRequest>& request) {
  pool_.Push([this, sender = sender_, request] { sender->Run(*this, request); });
}

void TransportMgr::HandleSucceededRequest(const std::shared_ptr<FarselRequest>& request) {
  if (storage_) storage_->DeleteRequest(request->id);
  RemoveRunning(request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::HandleFailedRequest(const std::shared_ptr<FarselRequest>& request) {
  request->params["report_count"] = std::to_string(request->report_count);
  sender_->Pack(*request);
  // Traced before the retry is dispatched: from then on a worker changes it.
  utils::LogRequest("Request_Failed", *request);
  if (request->report_count < kAttemptsInARow) {
    if (storage_) storage_->UpdateRequest(*request);
    Dispatch(request);  // it stays in flight
  } else {
    RemoveRunning(request);
    // Parked for a later reload; without a store the request is gone.
    if (storage_) storage_->UpdateFailedRequest(*request);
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
  storage_->BeginWrites();
  for (const auto& request : incoming) storage_->RecordRequest(*request, 0, nullptr);
  storage_->EndWrites();
}
