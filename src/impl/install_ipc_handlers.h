// The handlers that IInstallNotify::InitIpc registers with the installer's
// IPC endpoint: each decodes one record from a packet's data, checks it and
// hands it to one slot of the front end. They hold the front end by plain
// pointer: its going unregisters them (UnregisterInstallIpcHandlers), and
// the handler threads of packets already dispatched are joined when the
// endpoint closes, before a front end is released while packets may come.
//
// Every handler catches what it throws: a record that does not decode is
// logged and dropped, and nothing a slot throws leaves the handler.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

#include "common/ipc/ipc_packet.h"
#include "src/impl/install_notify.h"

// Message 50003: an app's install state from the engine's client.
bool HandleAppInstallState(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet);
// Message 50002: pause, resume or stop.
bool HandleInstallCtrl(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet);
// Message 50004: new installer parameters; a pseudo-protocol command that is
// not one of the client's (IsAcceptedPseudoProtocol) is dropped from them.
bool HandleInstallerParams(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet);
// Message 50005: the client's environment check.
bool HandleEnvironmentCheck(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet);
// Query 50001: stops this download-only run when the asker's channel is the
// run's own; always answers null.
nlohmann::json AnswerStopDownload(IInstallNotify& notify, const nlohmann::json& data);

// The registrations of InitIpc, in their order; the query only in a
// download-only run. Ids already registered keep their first handler, and
// the log says that this front end's was refused.
void RegisterInstallIpcHandlers(IInstallNotify* notify);
// Removes the handlers that `notify` registered; those of another front end
// stay.
void UnregisterInstallIpcHandlers(IInstallNotify* notify);
