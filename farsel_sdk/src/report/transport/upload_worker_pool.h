// The upload workers: a fixed number of threads that take tasks (uploads)
// from one first-in-first-out queue and run them. Start starts the workers
// (restarting a running pool); Stop wakes them, waits for each to finish the
// task in hand and drops the tasks still queued, which never run.
//
// Stop may be called from any thread, a worker's own included: a worker that
// stops the pool is not waited for (it ends after its task), the others are;
// Join (and the destructor) waits for such a worker too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class UploadWorkerPool {
 public:
  using Task = std::function<void()>;

  // More than 3 hardware threads give 4 workers, exactly 3 give 3, fewer
  // (0 when the system does not tell) give 2.
  static int WorkerCountFor(unsigned hardware_threads);

  UploadWorkerPool() = default;
  ~UploadWorkerPool() {
    Stop();
    Join();
  }
  UploadWorkerPool(const UploadWorkerPool&) = delete;
  UploadWorkerPool& operator=(const UploadWorkerPool&) = delete;

  void Start(int worker_count);
  // The workers take no further task: each ends after the task in hand.
  // Tasks queued now or later stay queued until Stop drops them. Stop still
  // waits for the workers.
  void Close();
  void Stop();
  // Waits for the workers that stopped the pool themselves; not from one of
  // them.
  void Join();
  // Queues the task and wakes one worker. A task queued while the pool is
  // stopped waits for the next Start, or is dropped by the next Stop.
  void Push(Task task);
  // Queues the tasks in order behind the others, under one lock, and wakes
  // as many workers.
  void PushAll(std::vector<Task> tasks);
  // Queues the task ahead of the others (a retry that is due at once).
  void PushFront(Task task);

  bool running() const { return running_; }
  // Whether the calling thread is a worker of some pool.
  static bool OnWorkerThread();

 private:
  void WorkerLoop();
  std::optional<Task> PopTask();

  std::mutex start_stop_mutex_;  // taken before queue_mutex_, never after
  std::atomic<bool> running_{false};
  std::vector<std::thread> workers_;
  std::vector<std::thread> self_stopped_;  // workers that ran Stop

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Task> queue_;
  bool stop_ = false;
};
