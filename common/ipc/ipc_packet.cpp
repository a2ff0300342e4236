/*
 * Builds IPC packets and turns them into wire text and back. Outgoing, a packet goes through
 * to_json, DumpCompact and a closing NUL; incoming, the text is cut at the first NUL, measured for
 * nesting, parsed, and read into a packet that already holds the receive defaults. The readers
 * report bad input by throwing json exceptions, and ParseWirePacket turns those into nullopt, so
 * its callers see one kind of failure.
 */
#include "common/ipc/ipc_packet.h"

#include <unistd.h>

#include <chrono>
#include <limits>

#include "common/base/encoding.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_env.h"

namespace ipc {
namespace {

using nlohmann::json;

// The packet's own braces count as one level, so data may nest 127 deep.
constexpr int kMaxDepth = 128;

int32_t ReadInt32(const json& j, const char* key) {
  const json& v = j.at(key);
  if (!v.is_number_integer()) throw json::type_error::create(302, std::string(key) + " is not an integer", &v);
  // Checked before the signed read: 18446744073709551615 read as int64_t would become -1 and pass
  // the range test below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      throw json::out_of_range::create(406, std::string(key) + " is out of range", &v);
    }
    return static_cast<int32_t>(u);
  }
  const auto i = v.get<int64_t>();
  if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
    throw json::out_of_range::create(406, std::string(key) + " is out of range", &v);
  }
  return static_cast<int32_t>(i);
}

uint64_t ReadUint64(const json& v, const char* key) {
  // A negative must be refused here, since get<uint64_t>() would turn -1 into
  // 18446744073709551615. A non-negative value stored as signed, as in JSON built from an int,
  // still passes.
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<int64_t>() < 0)) {
    throw json::type_error::create(302, std::string(key) + " is not an unsigned integer", &v);
  }
  return v.get<uint64_t>();
}

// Nesting depth of a JSON text, counted outside strings; the parser would
// otherwise take any depth a peer sends.
bool DepthWithin(std::string_view text, int limit) {
  // Follows the current depth, so "[[1],[2]]" peaks at 2. Unbalanced or mismatched brackets are
  // left to the parser, which runs after this.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so an escaped quote does not end the string
      // and a bracket behind it stays uncounted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

IpcPacket::IpcPacket() : data(nullptr), uac(true), handle_self_ipc(false), from_process_id(0), to_process_id(0) {}

// Inside the initializers a name such as data means the parameter, so std::move(data) moves from
// the argument, not the member.
IpcPacket::IpcPacket(ClientType from, ClientType to, int32_t msg_id, json data, bool handle_self_ipc)
    : from(from),
      to(to),
      msg_id(msg_id),
      data(std::move(data)),
      uac(internal::ProcessElevated()),
      handle_self_ipc(handle_self_ipc),
      send_time_us(NowMicroseconds()),
      unique_id(base::NewGuidString()),
      from_process_id(OwnProcessId()),
      to_process_id(0) {}

void to_json(json& j, const IpcPacket& p) {
  j = json::object();
  j["from"] = static_cast<int32_t>(p.from);
  j["to"] = static_cast<int32_t>(p.to);
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  // An unset field is left out rather than written as null, which from_json would reject:
  // get<bool>() throws on null.
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.send_time_us) j["send_time_us"] = *p.send_time_us;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

void from_json(const json& j, IpcPacket& p) {
  if (!j.is_object()) throw json::type_error::create(302, "a packet is an object", &j);
  p.from = static_cast<ClientType>(ReadInt32(j, "from"));
  p.to = static_cast<ClientType>(ReadInt32(j, "to"));
  p.msg_id = ReadInt32(j, "msg_id");
  // A missing key throws, while an explicit null is a valid value.
  p.data = j.at("data");
  // An absent key leaves the field as the caller had it; a throw midway leaves p partly filled.
  if (auto it = j.find("uac"); it != j.end()) p.uac = it->get<bool>();
  if (auto it = j.find("handle_self_ipc"); it != j.end()) p.handle_self_ipc = it->get<bool>();
  if (auto it = j.find("send_time_us"); it != j.end()) p.send_time_us = ReadUint64(*it, "send_time_us");
  if (auto it = j.find("unique_id"); it != j.end()) p.unique_id = it->get<std::string>();
  if (auto it = j.find("from_process_id"); it != j.end()) p.from_process_id = ReadUint64(*it, "from_process_id");
  if (auto it = j.find("to_process_id"); it != j.end()) p.to_process_id = ReadUint64(*it, "to_process_id");
  if (auto it = j.find("response_channel"); it != j.end()) p.response_channel = it->get<std::string>();
}

std::string DumpCompact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string SerializeWire(const IpcPacket& packet) {
  std::string text = DumpCompact(json(packet));
  // dump escapes control characters inside strings, so this is the only NUL in the text and the
  // reader can cut there.
  text.push_back('\0');
  return text;
}

std::optional<json> ParseWireJson(std::string_view wire) {
  const std::string_view text = wire.substr(0, wire.find('\0'));
  if (!DepthWithin(text, kMaxDepth)) return std::nullopt;
  json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<IpcPacket> ParseWirePacket(std::string_view wire) {
  auto j = ParseWireJson(wire);
  if (!j) return std::nullopt;
  try {
    IpcPacket packet;
    from_json(*j, packet);
    return packet;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

uint64_t NowMicroseconds() {
  // Wall clock, so stamps from different processes can be compared, but it may jump when the
  // system time is set.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

uint64_t OwnProcessId() { return static_cast<uint64_t>(::getpid()); }

std::shared_ptr<IpcPacket> MakeIpcPacket(ClientType to, int32_t msg_id, json data, bool handle_self_ipc) {
  return std::make_shared<IpcPacket>(IpcContext::Instance().client_type(), to, msg_id, std::move(data),
                                     handle_self_ipc);
}

}  // namespace ipc
