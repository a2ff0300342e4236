/*
 * Carries both ends of a query. QueryCore opens a private channel, sends a packet that names it
 * and waits there for one answer. On the peer, Handle finds the handler by query id and starts
 * Answer on a handler thread, which connects back and sends the result. Failures on the answering
 * side are not reported, so the asker learns of them by its time-out.
 */
#include "common/ipc/ipc_query.h"

#include <fmt/format.h>

#include <thread>

#include "common/base/encoding.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_env.h"
#include "platform/process/ipc.h"

namespace ipc {

using nlohmann::json;

void to_json(json& j, const QueryEnvelope& e) { j = json{{"data", e.data}, {"query_id", e.query_id}}; }

void from_json(const json& j, QueryEnvelope& e) {
  const json& id = j.at("query_id");
  // Checked by hand because get would quietly convert a float or a boolean to an integer id.
  if (!id.is_number_integer()) throw json::type_error::create(302, "query_id is not an integer", &id);
  e.query_id = id.get<QueryId>();
  e.data = j.at("data");
}

std::string MakeResponseChannelName() {
  return fmt::format("{}-{}", internal::ExeFileNameUtf8(), base::NewGuidString());
}

bool IpcQueryResponser::Register(IpcQueryHandlerEntry entry) {
  std::lock_guard lock(mu_);
  const QueryId id = entry.id;
  return handlers_.emplace(id, std::move(entry)).second;
}

bool IpcQueryResponser::Unregister(QueryId id, const void* owner) {
  std::lock_guard lock(mu_);
  const auto it = handlers_.find(id);
  if (it == handlers_.end() || it->second.owner != owner) return false;
  handlers_.erase(it);
  return true;
}

void IpcQueryResponser::Handle(std::shared_ptr<IpcPacket> packet) {
  if (!packet) return;
  try {
    auto envelope = std::make_shared<QueryEnvelope>(packet->data.get<QueryEnvelope>());
    // Held for the lookup and for copying the entry into the task; the handler then runs from that
    // copy, without this lock, even if it is unregistered meanwhile.
    std::lock_guard lock(mu_);
    const auto it = handlers_.find(envelope->query_id);
    if (it == handlers_.end() || !it->second.handler) return;  // the asker times out
    // A failing handler sends no answer; the asker times out.
    IpcContext::Instance().handler_threads().Start(
        [entry = it->second, packet, envelope] { Answer(entry, *packet, *envelope); });
  } catch (...) {
    // Not a query envelope, or no thread to run it: dropped.
  }
}

// Connects before running the handler, so no work is done when the asker's channel cannot be
// reached.
void IpcQueryResponser::Answer(const IpcQueryHandlerEntry& entry, const IpcPacket& packet,
                               const QueryEnvelope& envelope) {
  if (!packet.response_channel) return;
  platform::ipc::Channel channel(*packet.response_channel, packet.uac.value_or(true));
  if (!channel.Connect(platform::ipc::Channel::Mode::kSender)) return;
  if (IpcContext::Instance().stopped()) return;
  std::string text = DumpCompact(entry.handler(envelope.data));
  text.push_back('\0');
  channel.Send(text);
}

QueryResult IpcQuerier::QueryCore(ClientType to, QueryId query_id, json data, uint64_t timeout_ms,
                                  std::optional<bool> global, std::optional<bool> handle_self_ipc) {
  IpcContext& context = IpcContext::Instance();
  auto packet =
      std::make_shared<IpcPacket>(context.client_type(), to, kQueryMsgId,
                                  json(QueryEnvelope{query_id, std::move(data)}), handle_self_ipc.value_or(false));
  // The GUID gives each query its own channel, so answers to queries running side by side do not
  // mix.
  packet->response_channel = MakeResponseChannelName();
  packet->uac = internal::ProcessElevatedNow();
  if (context.stopped()) return {QueryResult::kStopped, nullptr};

  // Listening before the query leaves, so the answer cannot come too early.
  platform::ipc::Channel channel(*packet->response_channel, *packet->uac);
  if (!channel.Connect(platform::ipc::Channel::Mode::kReceiver)) return {QueryResult::kNotSent, nullptr};
  if (!SendPacket(packet, global)) return {QueryResult::kNotSent, nullptr};

  const auto start = std::chrono::steady_clock::now();
  // The cap of 2^40 ms, about 35 years, keeps the signed conversion in range and the comparison
  // below from overflowing in nanoseconds: 2^40 ms is about 1.1e18 ns.
  const auto timeout = std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, 1ull << 40));
  for (;;) {
    std::optional<platform::ipc::Message> message = channel.Receive(kReceiveTimeout);
    // Tested before the message is looked at, so an answer that arrives together with the stop is
    // dropped.
    if (context.stopped()) return {QueryResult::kStopped, nullptr};
    if (!message) {
      // Tested only after an empty receive, so even a time-out of 0 listens once.
      if (std::chrono::steady_clock::now() - start > timeout) return {QueryResult::kTimedOut, nullptr};
      continue;
    }
    std::optional<json> answer = ParseWireJson(message->data);
    // The responder sends one answer; one that is not JSON leaves none.
    if (!answer) return {QueryResult::kTimedOut, nullptr};
    return {QueryResult::kAnswered, std::move(*answer)};
  }
}

}  // namespace ipc
