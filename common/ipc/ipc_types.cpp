/*
 * Maps client type ids to names through one fixed table and builds the inited marker's name from
 * them. IsClientInited then looks that marker up.
 */
#include "common/ipc/ipc_types.h"

#include <fmt/format.h>

#include <unordered_map>

#include "common/ipc/ipc_env.h"

namespace ipc {
namespace {

const std::unordered_map<int32_t, std::string>& NameTable() {
  static const std::unordered_map<int32_t, std::string> table = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {10013, "NuboxCrashNotifyHelper"},
      {10014, "NuboxHeadless"},
      {10015, "kAiAssistant"},
      {10016, "GameService"},
      {10017, "NuvarelVm"},
      {10018, "kAiDocSeeker"},
      {10019, "NuvarelSetup"},
      {20001, "VuzizEri"},
      {20002, "DiderAssistant"},
      {30001, "RuzerirerSdk"},
      {40001, "PlonAppstore"},
      {50001, "EztSdk"},
      {60001, "VeltaSdk"},
      {70001, "Netbar"},
      {80001, "AppletSdkAdapter"},
  };
  return table;
}

}  // namespace

const std::string& ClientTypeName(ClientType type) {
  const auto& table = NameTable();
  const auto it = table.find(static_cast<int32_t>(type));
  // Entry 0 must stay in the table: it is the fallback for unknown ids, and at() throws without
  // it.
  return it != table.end() ? it->second : table.at(0);
}

// Bit n of the mask stands for id 10001 + n; 0x24027 has bits 0, 1, 2, 5, 14 and 17, so bit 14 is
// 10015. The range test must come before the shift, and the 64-bit subtraction cannot overflow for
// very low ids.
bool IsProbedClient(ClientType type) {
  const int64_t offset = static_cast<int64_t>(type) - 10001;
  return offset >= 0 && offset <= 17 && ((0x24027 >> offset) & 1) != 0;
}

std::string MakeInitedMutexName(ClientType type, bool global) {
  return fmt::format("{}nuvarel_ipc_inited_{}", global ? "Global\\" : "", ClientTypeName(type));
}

bool IsClientInited(ClientType type, bool global) { return internal::MarkerExists(MakeInitedMutexName(type, global)); }

}  // namespace ipc
