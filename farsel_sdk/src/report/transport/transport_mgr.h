// The transport manager as the upload of a request sees it: the `running`
// flag that chooses the upload's time-outs, and the two posts by which an
// attempt hands its outcome back.
//
// This is the manager's receiving end only: PostSucceed and PostFailed append
// the outcome to the task list under the task mutex, in the order posted, and
// TakeTasks empties the list. The main loop that takes the list, retries,
// stores and reloads requests is built on top of this.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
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

  // True from the manager's start until its stop; uploads made while it is
  // clear (the shutdown drain) wait less.
  std::atomic<bool> running{false};

  void PostSucceed(std::shared_ptr<FarselRequest> request);
  void PostFailed(std::shared_ptr<FarselRequest> request);

  // The outcomes posted so far, oldest first; the list is left empty.
  std::vector<Task> TakeTasks();

 private:
  std::mutex task_mutex_;
  std::vector<Task> tasks_;
};
