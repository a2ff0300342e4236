// One IPC message and its JSON wire form.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/ipc/ipc_types.h"

namespace ipc {

struct IpcPacket {
  // A packet as the receive loop starts it: uac true, handle_self_ipc false,
  // from_process_id and to_process_id 0, the other optional fields unset.
  IpcPacket();
  // A packet to send: uac = the process's elevation, the given
  // handle_self_ipc, send_time_us now, a new unique_id, from_process_id the
  // own pid, to_process_id 0 (any process), no response_channel.
  IpcPacket(ClientType from, ClientType to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

  ClientType from = UNKNOWN;
  ClientType to = UNKNOWN;
  int32_t msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<uint64_t> send_time_us;
  std::optional<std::string> unique_id;
  std::optional<uint64_t> from_process_id;
  std::optional<uint64_t> to_process_id;
  std::optional<std::string> response_channel;
};

// Writes "from", "to", "msg_id", "data" and each optional field that is set.
void to_json(nlohmann::json& j, const IpcPacket& packet);
// Reads into `packet`: "from", "to" and "msg_id" (integers of 32 bits) and
// "data" (any value) are required; each optional key is read when present.
// Throws nlohmann::json exceptions for a missing key or a wrong kind.
void from_json(const nlohmann::json& j, IpcPacket& packet);

// Compact JSON, keys in ascending order, UTF-8, followed by one NUL.
std::string SerializeWire(const IpcPacket& packet);
// Compact JSON text of any value (invalid UTF-8 in strings is replaced).
std::string DumpCompact(const nlohmann::json& value);
// Parses the text up to the first NUL as strict JSON; nullopt when it is not
// JSON or nests deeper than the layer accepts.
std::optional<nlohmann::json> ParseWireJson(std::string_view wire);
// A received packet, or nullopt when the text is not a packet.
std::optional<IpcPacket> ParseWirePacket(std::string_view wire);

// Microseconds since 1970-01-01 UTC on the system clock.
uint64_t NowMicroseconds();
// The caller's process id.
uint64_t OwnProcessId();

// A packet from the context's own client type.
std::shared_ptr<IpcPacket> MakeIpcPacket(ClientType to, int32_t msg_id, nlohmann::json data, bool handle_self_ipc);

}  // namespace ipc
