#include "farsel_sdk/src/report/transport/transport_mgr.h"

#include <utility>

TransportMgr& TransportMgr::GetInstance() {
  // Never destroyed: upload workers may still post while the process exits.
  static TransportMgr* const manager = new TransportMgr;
  return *manager;
}

void TransportMgr::PostSucceed(std::shared_ptr<FarselRequest> request) {
  std::lock_guard lock(task_mutex_);
  tasks_.push_back({std::move(request), true});
}

void TransportMgr::PostFailed(std::shared_ptr<FarselRequest> request) {
  std::lock_guard lock(task_mutex_);
  tasks_.push_back({std::move(request), false});
}

std::vector<TransportMgr::Task> TransportMgr::TakeTasks() {
  std::lock_guard lock(task_mutex_);
  return std::exchange(tasks_, {});
}
