#include "farsel_sdk/src/report/transport/transport_mgr.h"

#include <chrono>
#include <utility>

#include "farsel_sdk/src/report/farsel_client.h"
#include "farsel_sdk/src/report/request/farsel_request.h"

TransportMgr& TransportMgr::GetInstance() {
  // Never destroyed: upload workers may still post while the process exits.
  static TransportMgr* const manager = new TransportMgr;
  return *manager;
}

void TransportMgr::Start() {
  std::lock_guard lock(incoming_mutex_);
  if (started_) return;
  started_ = true;
  running = true;
  thread_ = std::thread([this] { Run(); });
}

void TransportMgr::Stop() {
  std::unique_lock lock(incoming_mutex_);
  if (!started_ || stopping_) return;
  const auto wait = std::chrono::milliseconds(FarselClient::config().stop_wait_ms);
  incoming_changed_.wait_for(lock, wait, [this] { return incoming_.empty() && busy_ == 0; });
  stopping_ = true;
  running = false;
  incoming_changed_.notify_all();
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

void TransportMgr::AddRequest(std::shared_ptr<FarselRequest> request) {
  std::lock_guard lock(incoming_mutex_);
  incoming_.push_back(std::move(request));
}

void TransportMgr::Run() {
  std::unique_lock lock(incoming_mutex_);
  while (!stopping_) {
    incoming_changed_.wait_for(lock, std::chrono::milliseconds(300), [this] { return stopping_; });
    std::vector<std::shared_ptr<FarselRequest>> taken = std::exchange(incoming_, {});
    busy_ = taken.size();
    lock.unlock();
    for (const auto& request : taken) request->Run();
    TakeTasks();  // outcomes are not acted on here
    lock.lock();
    busy_ = 0;
    incoming_changed_.notify_all();
  }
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
