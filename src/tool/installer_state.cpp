/*
 * Turns a state record into JSON text, wraps that text in an IPC packet and hands the same packet
 * to two sends; the second send runs whatever the first returned.
 */
#include "src/tool/installer_state.h"

#include <nlohmann/json.hpp>

#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_packet.h"
#include "common/log/logger.h"

void to_json(nlohmann::json& j, const InstallerState& state) {
  j = nlohmann::json::object();
  j["state"] = state.state;
  j["product_id"] = state.product_id;
  if (state.hwnd) j["hwnd"] = *state.hwnd;
}

nlohmann::json InstallerStateData(const InstallerState& state) {
  // The outer json holds a string, not an object, so a reader must parse the data again to reach
  // the fields.
  return nlohmann::json(ipc::DumpCompact(nlohmann::json(state)));
}

void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd) {
  LogCallSite("send state:{}")(state);
  const auto packet =
      ipc::MakeIpcPacket(ipc::VuzizEri, kMsgInstallerState, InstallerStateData({state, product_id, hwnd}), true);
  if (!ipc::SendPacket(packet, true)) LogCallSite("send ipc to pcwuksdk failed. is uac mode:true")();
  if (!ipc::SendPacket(packet, false)) LogCallSite("send ipc to pcwuksdk uac failed.is uac mode:false")();
}
