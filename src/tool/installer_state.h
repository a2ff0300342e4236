// The installer's state message to the SDK process (client type 20001,
// message 80005): the window front ends tell the SDK that an install
// started, ended or was cancelled.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// The IPC message id; a number the SDK knows: do not change it.
inline constexpr int32_t kMsgInstallerState = 80005;

struct InstallerState {
  std::string state;            // "start_install", "end_install", "cancel_install"
  std::string product_id;       // the run's SDK product
  std::optional<int32_t> hwnd;  // low 32 bits of the window handle
  bool operator==(const InstallerState&) const = default;
};

// "state" and "product_id" always, "hwnd" only when set.
void to_json(nlohmann::json& j, const InstallerState& state);

// The packet's data: a JSON string holding the record's compact JSON text
// (unlike message 80001, whose data is the object itself).
nlohmann::json InstallerStateData(const InstallerState& state);

// Sends message 80005 (handle_self_ipc set) in the Global and then, the same
// packet, in the Local namespace; each failed send is logged.
void SendInstallerState(const std::string& state, const std::string& product_id, std::optional<int32_t> hwnd);
