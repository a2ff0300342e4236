/*
 * Hands queued tasks to threads that sleep on one condition variable. The push methods add to the
 * shared deque and wake sleepers; WorkerLoop takes one task at a time through PopTask and runs it
 * with no lock held. stop_, guarded by queue_mutex_, ends the waiting, while running_ tells
 * whether Start's threads still have to be collected by Stop.
 */
#include "farsel_sdk/src/report/transport/upload_worker_pool.h"

int UploadWorkerPool::WorkerCountFor(unsigned hardware_threads) {
  if (hardware_threads > 3) return 4;
  if (hardware_threads == 3) return 3;
  return 2;
}

void UploadWorkerPool::Start(int worker_count) {
  Stop();
  std::lock_guard start_stop(start_stop_mutex_);
  if (running_) return;
  running_ = true;
  {
    std::lock_guard queue(queue_mutex_);
    // Cleared before the threads exist, or their first PopTask would return nullopt and end them.
    stop_ = false;
  }
  for (int i = 0; i < worker_count; ++i) workers_.emplace_back([this] { WorkerLoop(); });
}

void UploadWorkerPool::Close() {
  {
    std::lock_guard queue(queue_mutex_);
    // Set under the mutex, so a worker between testing the condition and falling asleep cannot
    // miss the wake-up.
    stop_ = true;
  }
  queue_ready_.notify_all();
}

void UploadWorkerPool::Stop() {
  std::lock_guard start_stop(start_stop_mutex_);
  if (!running_) return;
  running_ = false;
  {
    std::lock_guard queue(queue_mutex_);
    stop_ = true;
    queue_.clear();
  }
  queue_ready_.notify_all();
  const auto self = std::this_thread::get_id();
  for (std::thread& worker : workers_) {
    // A worker cannot wait for itself; it ends on its own after this task,
    // and Join waits for it.
    if (worker.get_id() == self) {
      // The move leaves an empty handle; clearing workers_ with a joinable thread in it would call
      // std::terminate.
      self_stopped_.push_back(std::move(worker));
    } else {
      worker.join();
    }
  }
  workers_.clear();
}

void UploadWorkerPool::Join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard start_stop(start_stop_mutex_);
    // Taken out under the lock but joined without it, since a worker's unfinished task may still
    // need start_stop_mutex_.
    workers.swap(self_stopped_);
  }
  for (std::thread& worker : workers) worker.join();
}

void UploadWorkerPool::Push(Task task) {
  {
    std::lock_guard queue(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_ready_.notify_one();
}

void UploadWorkerPool::PushAll(std::vector<Task> tasks) {
  if (tasks.empty()) return;
  {
    std::lock_guard queue(queue_mutex_);
    for (Task& task : tasks) queue_.push_back(std::move(task));
  }
  // Moving the tasks out emptied the elements, not the vector, so its size is still the number
  // queued.
  if (tasks.size() == 1) {
    queue_ready_.notify_one();
  } else {
    queue_ready_.notify_all();
  }
}

void UploadWorkerPool::PushFront(Task task) {
  {
    std::lock_guard queue(queue_mutex_);
    queue_.push_front(std::move(task));
  }
  queue_ready_.notify_one();
}

std::optional<UploadWorkerPool::Task> UploadWorkerPool::PopTask() {
  std::unique_lock queue(queue_mutex_);
  queue_ready_.wait(queue, [this] { return stop_ || !queue_.empty(); });
  // Tested before the queue: with stop_ set and three tasks waiting, the worker still leaves
  // empty-handed.
  if (stop_) return std::nullopt;
  Task task = std::move(queue_.front());
  queue_.pop_front();
  return task;
}

namespace {
thread_local bool t_on_worker = false;
}  // namespace

bool UploadWorkerPool::OnWorkerThread() { return t_on_worker; }

void UploadWorkerPool::WorkerLoop() {
  t_on_worker = true;
  // Sockets need no per-thread start-up here.
  while (std::optional<Task> task = PopTask()) {
    // Stop may come between the pop and this line; the task just taken is then dropped unrun.
    if (!running_) break;
    (*task)();
  }
}
