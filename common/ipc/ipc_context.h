// The process-wide IPC context: the own client type, the receive loop on the
// own channel, the inited marker, message dispatch with its filters, and
// sending. Queries are in ipc_query.h, statistics in ipc_quality.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ipc/handler_threads.h"
#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_types.h"
#include "platform/process/ipc.h"

namespace ipc {

class IpcQueryResponser;
class IpcQualityMonitor;
namespace internal {
class Marker;
}

// A message handler: runs on a thread of its own for each packet (counted in
// the context's HandlerThreads and joined when the endpoint closes). Its
// result is not used. An exception it throws is caught and dropped.
struct IpcHandlerEntry {
  int32_t id = 0;
  std::function<bool(std::shared_ptr<IpcPacket>)> handler;
  // Who registered it (the object the handler reaches), for Unregister.
  const void* owner = nullptr;
};

class IpcMsgHandler {
 public:
  // Refused, false, when the id is registered already: the first handler
  // stays, and the caller is told so.
  bool Register(IpcHandlerEntry entry);
  // Removes the handler of `id` when `owner` registered it, so that no
  // packet from now on reaches an object that goes; a handler of another
  // owner stays. A packet already handed to a handler thread is not
  // recalled: the endpoint joins those threads when it closes.
  bool Unregister(int32_t id, const void* owner);
  // Filters, then hands queries to the responder and other packets to the
  // handler of their message id.
  void Handle(std::shared_ptr<IpcPacket> packet);

 private:
  std::mutex mu_;
  std::map<int32_t, IpcHandlerEntry> handlers_;
};

// Each filter gives the reason it drops a packet, or nothing.
std::optional<std::string> TargetClientFilter(const IpcPacket& packet);
std::optional<std::string> TargetPidFilter(const IpcPacket& packet);
std::optional<std::string> SelfMessageFilter(const IpcPacket& packet);
// The three in this order; the first reason given.
std::optional<std::string> Filtered(const IpcPacket& packet);

// The own channel and the loop that reads it.
class IpcReceiver {
 public:
  static constexpr std::chrono::milliseconds kReceiveTimeout{2000};
  static constexpr std::chrono::seconds kStopWait{4};

  IpcReceiver(ClientType own, bool global);
  ~IpcReceiver();  // stops and joins the loop
  IpcReceiver(const IpcReceiver&) = delete;
  IpcReceiver& operator=(const IpcReceiver&) = delete;

  // Connects to the own channel and starts the loop; false when the channel
  // could not be joined (the name is "UNKNOWN" or it is full).
  bool Start();
  void Stop();

 private:
  void Run();
  // Handles one message as it came from the channel.
  void OnMessage(const platform::ipc::Message& message);

  ClientType own_;
  std::atomic<bool> stop_{false};
  platform::ipc::Channel channel_;
  std::future<void> task_;
};

class IpcContext {
 public:
  static IpcContext& Instance();
  ~IpcContext();

  // Opens the own channel, then creates the inited marker. A second call
  // while initialised does nothing.
  void Init(ClientType own);
  // Stops receiving, waits for every handler thread, drops the marker and
  // saves the statistics.
  void Uninit();

  ClientType client_type() const { return client_type_.load(); }
  bool stopped() const { return stopped_.load(); }
  // Whether the context holds its inited marker.
  bool holds_marker() const;
  const std::shared_ptr<IpcMsgHandler>& msg_handler() const { return msg_handler_; }
  const std::shared_ptr<IpcQueryResponser>& query_responser() const { return query_responser_; }
  const std::shared_ptr<IpcQualityMonitor>& quality_monitor() const { return quality_monitor_; }
  // The threads of message handlers and query responders.
  HandlerThreads& handler_threads() { return handler_threads_; }

 private:
  IpcContext();

  std::atomic<ClientType> client_type_{UNKNOWN};
  std::atomic<bool> stopped_{true};
  std::unique_ptr<internal::Marker> marker_;
  // Set by Init whether or not the marker could be made, so that Uninit
  // always stops the receiver it started.
  bool initialized_ = false;
  mutable std::mutex mu_;
  std::shared_ptr<IpcMsgHandler> msg_handler_;
  std::shared_ptr<IpcQueryResponser> query_responser_;
  std::unique_ptr<IpcReceiver> receiver_;
  std::shared_ptr<IpcQualityMonitor> quality_monitor_;
  HandlerThreads handler_threads_;
};

// Sends to every process listening as the packet's target. `global` absent
// lets the layer choose the namespace (probed targets where their marker
// is, the others Global); true or false forces one. True when the transport
// took the message. Sets the packet's send_time_us.
bool SendPacket(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> global = std::nullopt);

}  // namespace ipc
