// Identities of the processes of the engine family. A client type's name is
// also the name of the channel its processes receive on and part of the name
// of their inited marker, the named mutex a process holds while it listens.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

enum ClientType : int32_t {
  UNKNOWN = 0,
  AppStore = 10001,
  Emulator = 10002,
  Service = 10003,
  Update = 10004,
  Uninstall = 10005,
  Assistant = 10006,
  Installer = 10008,
  Launcher = 10009,
  VirtualFileSystem = 10010,
  InstallerDownloader = 10011,
  NuboxCrashNotifyHelper = 10013,
  NuboxHeadless = 10014,
  kAiAssistant = 10015,
  GameService = 10016,
  NuvarelVm = 10017,
  kAiDocSeeker = 10018,
  NuvarelSetup = 10019,
  VuzizEri = 20001,
  DiderAssistant = 20002,
  RuzerirerSdk = 30001,
  PlonAppstore = 40001,
  EztSdk = 50001,
  VeltaSdk = 60001,
  Netbar = 70001,
  AppletSdkAdapter = 80001,
};

// Id of a query answered by a peer.
using QueryId = int32_t;

// The name of a client type; "UNKNOWN" for 0, 10007 and every id not in the
// table. Nothing is sent to a target named "UNKNOWN".
const std::string& ClientTypeName(ClientType type);

// Targets whose inited marker is tested before a send: AppStore, Emulator,
// Service, Assistant, kAiAssistant and kAiDocSeeker.
bool IsProbedClient(ClientType type);

// "Global\nuvarel_ipc_inited_<name>" when global, else without the prefix.
std::string MakeInitedMutexName(ClientType type, bool global);

// Whether a process of that type holds its inited marker in that namespace.
bool IsClientInited(ClientType type, bool global);

}  // namespace ipc
