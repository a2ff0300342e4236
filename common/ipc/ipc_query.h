// Queries: a packet that asks a peer for an answer. The asker listens on a
// private channel named in the packet; the peer's responder runs the handler
// of the query id and sends its JSON result back there.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_types.h"

namespace ipc {

inline constexpr int32_t kQueryMsgId = 9999;

struct QueryEnvelope {
  QueryId query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const QueryEnvelope& e);
void from_json(const nlohmann::json& j, QueryEnvelope& e);

// Status codes are fixed: peers and tools print them. No other is produced.
struct QueryResult {
  static constexpr int32_t kAnswered = 0;
  static constexpr int32_t kNotSent = 2;
  // No answer within the time-out, or what came back is not JSON (the one
  // answer a query gets; the query ends at once then).
  static constexpr int32_t kTimedOut = 3;
  static constexpr int32_t kStopped = 4;

  int32_t status = kNotSent;
  nlohmann::json answer;
};

// A query handler: takes the query's data, returns the answer (null when it
// has nothing to say). Runs on a thread of its own; an exception it throws is
// caught and no answer is sent.
struct IpcQueryHandlerEntry {
  QueryId id = 0;
  std::function<nlohmann::json(const nlohmann::json&)> handler;
  // Who registered it (the object the handler reaches), for Unregister.
  const void* owner = nullptr;
};

class IpcQueryResponser {
 public:
  // Adds the handler when its id is not registered yet; refused, false,
  // when it is (the first handler stays).
  bool Register(IpcQueryHandlerEntry entry);
  // Removes the handler of `id` when `owner` registered it; one of another
  // owner stays. An answer already under way is not recalled.
  bool Unregister(QueryId id, const void* owner);
  // A query packet that passed the filters.
  void Handle(std::shared_ptr<IpcPacket> packet);
  // Runs the handler and sends its answer on the packet's response channel.
  static void Answer(const IpcQueryHandlerEntry& entry, const IpcPacket& packet, const QueryEnvelope& envelope);

 private:
  std::mutex mu_;
  std::map<QueryId, IpcQueryHandlerEntry> handlers_;
};

// "<executable file name>-<new GUID>".
std::string MakeResponseChannelName();

class IpcQuerier {
 public:
  static constexpr std::chrono::milliseconds kReceiveTimeout{1000};

  // Blocks until the answer, the time-out (measured on the steady clock from
  // the send; checked after each empty receive of 1 s) or the context's stop.
  // Never throws: an answer that is not JSON counts as none (kTimedOut).
  static QueryResult QueryCore(ClientType to, QueryId query_id, nlohmann::json data, uint64_t timeout_ms,
                               std::optional<bool> global = std::nullopt,
                               std::optional<bool> handle_self_ipc = std::nullopt);

  // QueryCore on an asynchronous task; the answer converted to R. Empty
  // unless an answer came and converts.
  template <typename R = nlohmann::json, typename Q = nlohmann::json>
  static std::future<std::optional<R>> Query(ClientType to, QueryId query_id, const Q& data, uint64_t timeout_ms,
                                             std::optional<bool> global = std::nullopt,
                                             std::optional<bool> handle_self_ipc = std::nullopt) {
    nlohmann::json request;
    try {
      request = data;
    } catch (...) {
      std::promise<std::optional<R>> failed;
      failed.set_value(std::nullopt);
      return failed.get_future();
    }
    return std::async(std::launch::async, [=, request = std::move(request)]() mutable -> std::optional<R> {
      try {
        QueryResult r = QueryCore(to, query_id, std::move(request), timeout_ms, global, handle_self_ipc);
        if (r.status != QueryResult::kAnswered) return std::nullopt;
        return std::optional<R>(r.answer.template get<R>());
      } catch (...) {
        return std::nullopt;
      }
    });
  }
};

}  // namespace ipc
