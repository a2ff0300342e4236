#include "common/ipc/ipc_context.h"

#include <unistd.h>

#include <limits>
#include <thread>
#include <vector>

#include "common/ipc/ipc_env.h"
#include "common/ipc/ipc_quality.h"
#include "common/ipc/ipc_query.h"

namespace ipc {
namespace {

using Filter = std::optional<std::string> (*)(const IpcPacket&);

const std::vector<Filter>& Filters() {
  static const std::vector<Filter> filters = {&TargetClientFilter, &TargetPidFilter, &SelfMessageFilter};
  return filters;
}

// Time on the way, from the peer's "send_time_us". Any value a peer sends
// gives a cost: a time after now (clocks that disagree) costs 0, a time so
// early that the difference passes int64_t costs its largest value.
int64_t CostOf(const IpcPacket& packet) {
  if (!packet.send_time_us) return 0;
  const uint64_t now = NowMicroseconds();
  if (*packet.send_time_us >= now) return 0;
  const uint64_t cost = now - *packet.send_time_us;
  return cost > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(cost);
}

}  // namespace

std::optional<std::string> TargetClientFilter(const IpcPacket& packet) {
  if (packet.to != IpcContext::Instance().client_type()) return "Target client not matched.";
  return std::nullopt;
}

std::optional<std::string> TargetPidFilter(const IpcPacket& packet) {
  if (!packet.to_process_id || (*packet.to_process_id != 0 && *packet.to_process_id != OwnProcessId())) {
    return "Target pid not matched.";
  }
  return std::nullopt;
}

std::optional<std::string> SelfMessageFilter(const IpcPacket& packet) {
  if (packet.handle_self_ipc.value_or(false)) return std::nullopt;
  if (packet.from_process_id && *packet.from_process_id == OwnProcessId()) return "Skip self ipc message.";
  return std::nullopt;
}

std::optional<std::string> Filtered(const IpcPacket& packet) {
  for (const Filter f : Filters()) {
    if (auto reason = f(packet)) return reason;
  }
  return std::nullopt;
}

bool IpcMsgHandler::Register(IpcHandlerEntry entry) {
  std::lock_guard lock(mu_);
  const int32_t id = entry.id;
  return handlers_.emplace(id, std::move(entry)).second;
}

bool IpcMsgHandler::Unregister(int32_t id, const void* owner) {
  std::lock_guard lock(mu_);
  const auto it = handlers_.find(id);
  if (it == handlers_.end() || it->second.owner != owner) return false;
  handlers_.erase(it);
  return true;
}

void IpcMsgHandler::Handle(std::shared_ptr<IpcPacket> packet) {
  if (!packet || Filtered(*packet)) return;
  if (packet->response_channel && !packet->response_channel->empty()) {
    IpcContext::Instance().query_responser()->Handle(std::move(packet));
    return;
  }
  std::lock_guard lock(mu_);
  const auto it = handlers_.find(packet->msg_id);
  if (it == handlers_.end() || !it->second.handler) return;
  IpcContext::Instance().handler_threads().Start(
      [handler = it->second.handler, packet = std::move(packet)]() mutable { handler(std::move(packet)); });
}

IpcReceiver::IpcReceiver(ClientType own, bool global) : own_(own), channel_(ClientTypeName(own), global) {}

IpcReceiver::~IpcReceiver() {
  Stop();
  if (task_.valid()) task_.wait();
}

bool IpcReceiver::Start() {
  if (task_.valid() || ClientTypeName(own_) == ClientTypeName(UNKNOWN)) return false;
  if (!channel_.Connect(platform::ipc::Channel::Mode::kReceiver)) return false;
  task_ = std::async(std::launch::async, [this] { Run(); });
  return true;
}

void IpcReceiver::Stop() {
  if (!task_.valid()) return;
  stop_ = true;
  channel_.Interrupt();  // the loop sees the stop now rather than after its receive
  if (task_.wait_for(kStopWait) != std::future_status::ready && own_ == Assistant) ::_exit(0);
  channel_.Disconnect();
}

void IpcReceiver::Run() {
  IpcContext& context = IpcContext::Instance();
  for (;;) {
    std::optional<platform::ipc::Message> message = channel_.Receive(kReceiveTimeout);
    if (context.stopped() || stop_.load() || !channel_.connected()) return;
    if (!message) continue;
    try {
      OnMessage(*message);
    } catch (...) {
      // Out of memory or threads: this packet is lost, the loop goes on.
    }
  }
}

void IpcReceiver::OnMessage(const platform::ipc::Message& message) {
  std::optional<IpcPacket> packet = ParseWirePacket(message.data);
  if (!packet) return;
  // Only the process that sent it may speak for itself: the packet's own
  // claim must be the pid the kernel saw on the connection. A packet that
  // makes no claim (the key absent, read as 0) is taken as from that pid.
  const auto sender = static_cast<uint64_t>(message.sender_pid);
  const uint64_t claimed = packet->from_process_id.value_or(0);
  if (claimed != 0 && claimed != sender) return;
  packet->from_process_id = sender;
  IpcContext& context = IpcContext::Instance();
  context.quality_monitor()->RecordRecv({packet->from, packet->to, packet->msg_id}, CostOf(*packet));
  context.msg_handler()->Handle(std::make_shared<IpcPacket>(std::move(*packet)));
}

IpcContext::IpcContext()
    : msg_handler_(std::make_shared<IpcMsgHandler>()),
      query_responser_(std::make_shared<IpcQueryResponser>()),
      quality_monitor_(std::make_shared<IpcQualityMonitor>()) {}

IpcContext::~IpcContext() {
  stopped_ = true;
  receiver_.reset();
}

IpcContext& IpcContext::Instance() {
  static IpcContext context;
  return context;
}

bool IpcContext::holds_marker() const {
  std::lock_guard lock(mu_);
  return marker_ != nullptr;
}

void IpcContext::Init(ClientType own) {
  std::lock_guard lock(mu_);
  if (initialized_) return;
  initialized_ = true;
  client_type_ = own;
  stopped_ = false;
  const bool global = internal::ProcessElevated();
  receiver_ = std::make_unique<IpcReceiver>(own, global);
  receiver_->Start();
  // Announced only once the channel listens, in the channel's namespace.
  marker_ = internal::CreateMarker(MakeInitedMutexName(own, global));
}

void IpcContext::Uninit() {
  {
    std::lock_guard lock(mu_);
    if (!initialized_) return;
    stopped_ = true;
    if (receiver_) receiver_->Stop();
    receiver_.reset();
  }
  // No packet arrives any more; the handlers still at work end before the
  // objects they were registered for can go. Waited for without the lock, so
  // a handler may still ask the context anything.
  handler_threads_.JoinAll();
  std::lock_guard lock(mu_);
  marker_.reset();
  initialized_ = false;
  quality_monitor_->SaveSendStats();
  quality_monitor_->SaveRecvStats();
}

bool SendPacket(const std::shared_ptr<IpcPacket>& packet, std::optional<bool> global) {
  if (!packet) return false;
  const std::string& name = ClientTypeName(packet->to);
  if (name == ClientTypeName(UNKNOWN)) return false;
  IpcContext& context = IpcContext::Instance();
  if (context.stopped()) return false;

  const bool probed = IsProbedClient(packet->to);
  bool in_global = true;
  if (global) {
    in_global = *global;
  } else if (probed) {
    in_global = IsClientInited(packet->to, true);
  }
  if (probed && !IsClientInited(packet->to, in_global)) return false;

  platform::ipc::Channel channel(name, in_global);
  bool sent = false;
  if (channel.Connect(platform::ipc::Channel::Mode::kSender)) {
    packet->send_time_us = NowMicroseconds();
    sent = channel.Send(SerializeWire(*packet));
  }
  if (IsClientInited(packet->to, in_global)) {
    context.quality_monitor()->RecordSend({packet->from, packet->to, packet->msg_id}, sent);
  }
  channel.Disconnect();
  return sent;
}

}  // namespace ipc
