// The transport manager as the client API and the upload of a request see
// it: the hand-over of new requests (AddRequest), Start and Stop, the
// `running` flag that chooses the upload's time-outs, and the two posts by
// which an attempt hands its outcome back.
//
// Stand-in delivery until the manager with its store and worker pool is in:
// one thread that every 300 ms uploads what was added, once each, in order;
// Stop lets it finish within stop_wait_ms and joins it. PostSucceed and
// PostFailed append the outcome to the task list under the task mutex, in
// the order posted, and TakeTasks empties the list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class FarselRequest;

class TransportMgr {
 public:
  // One posted outcome of an attempt.
  struct Task {
    std::shared_ptr<FarselRequest> request;
    bool succeeded = false;
  };

  static TransportMgr& GetInstance();

  // Starts the delivery thread; no effect when started before.
  void Start();
  // Waits at most the configuration's stop_wait_ms for the added requests to
  // go, then ends the thread. No restart after Stop.
  void Stop();

  // The hand-over from the client API, picked up by the next pass. Requests
  // added after Stop stay unsent.
  void AddRequest(std::shared_ptr<FarselRequest> request);

  // True from the manager's start until its stop; uploads made while it is
  // clear (the shutdown drain) wait less.
  std::atomic<bool> running{false};

  void PostSucceed(std::shared_ptr<FarselRequest> request);
  void PostFailed(std::shared_ptr<FarselRequest> request);

  // The outcomes posted so far, oldest first; the list is left empty.
  std::vector<Task> TakeTasks();

 private:
  void Run();

  std::mutex task_mutex_;
  std::vector<Task> tasks_;

  std::mutex incoming_mutex_;
  std::condition_variable incoming_changed_;
  std::vector<std::shared_ptr<FarselRequest>> incoming_;
  size_t busy_ = 0;  // requests taken and not yet uploaded
  bool started_ = false;
  bool stopping_ = false;
  std::thread thread_;
};
