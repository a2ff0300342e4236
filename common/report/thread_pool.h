// A first-in first-out pool of worker threads for the report front end.
// Tasks run outside the lock in the order they were added (with one worker,
// strictly one after another). Destruction sets the stop flag, wakes every
// worker and joins them; a worker leaves only once the queue is empty, so
// every task added before destruction has run when the destructor returns.
// Never destroy a pool from one of its own workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nuvarel_report {

class ThreadPool {
 public:
  using Task = std::function<void()>;

  explicit ThreadPool(size_t workers);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Appends the task at the back of the queue and wakes one worker.
  void Add(Task task);

 private:
  void WorkerLoop();

  std::mutex mutex_;
  std::condition_variable work_;
  std::atomic<bool> stop_{false};
  std::deque<Task> queue_;
  std::vector<std::thread> workers_;
};

}  // namespace nuvarel_report
