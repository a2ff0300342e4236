// Received IPC packets on arbitrary bytes: parsing never fails, and a packet
// that is read, written and read again gives the same wire text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/ipc/ipc_packet.h"
#include "common/ipc/ipc_query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  const std::optional<ipc::IpcPacket> packet = ipc::ParseWirePacket(wire);
  if (packet) {
    const std::string once = ipc::SerializeWire(*packet);
    const std::optional<ipc::IpcPacket> again = ipc::ParseWirePacket(once);
    if (!again || ipc::SerializeWire(*again) != once) std::abort();
    // A query answer's envelope is read from the packet's data.
    try {
      (void)packet->data.get<ipc::QueryEnvelope>();
    } catch (const nlohmann::json::exception&) {
    }
  }
  return 0;
}
