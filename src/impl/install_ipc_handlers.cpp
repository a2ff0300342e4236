/*
 * Turns messages and one query arriving over IPC into calls on the install front end. Registration
 * binds each id to a small wrapper, which passes the packet or query data to a lambda that parses
 * the JSON into a typed message and calls the matching IInstallNotify method. Parse errors and
 * other standard exceptions are logged and end in the lambda, so they do not travel back into the
 * IPC layer. The registered callbacks hold the front end as a raw pointer, so it must outlive them
 * and be unregistered before it is destroyed.
 */
#include "src/impl/install_ipc_handlers.h"

#include <chrono>
#include <exception>
#include <nlohmann/json.hpp>

#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_query.h"
#include "common/log/logger.h"
#include "common/records/app_install_state.h"
#include "src/global_config.h"
#include "src/impl/install_ipc_messages.h"
#include "src/impl/install_messages.h"
#include "src/program_globals.h"

namespace {

using nlohmann::json;

// The handler bodies are lambdas, so their log lines carry "operator ()"
// as the function name, as the peers' log readers expect.

const auto kAppInstallState = [](IInstallNotify& notify, const ipc::IpcPacket& packet) -> bool {
  // json::exception derives from std::exception, so its catch has to come first to give parse
  // errors their own log line. The other handlers follow the same pattern.
  try {
    AppInstallState state;
    from_json(packet.data, state);
    // The status text decides the action. One that is not in the map posts nothing and returns
    // false, the same result as a parse failure.
    const auto it = AppStatusActionMap().find(state.status);
    if (it == AppStatusActionMap().end()) {
      LogCallSite("Ignore handle status in installer, status:{}")(state.status);
      return false;
    }
    AppInstallNotice notice;
    notice.pkgname = state.pkgname;
    notice.action = it->second;
    notice.percent = state.percent;
    notice.completedLength = state.completedLength;
    notice.totalLength = state.totalLength;
    notice.downloadSpeed = state.downloadSpeed;
    notice.engineProgress = state.engineProgress;
    // Only the game type and the engine name get a substitute when absent, 0 and "UNKNOWN"; the
    // other fields are passed on as parsed.
    notice.game_type = state.gameType.value_or(0);
    notice.engine_name = state.engine_name.value_or("UNKNOWN");
    notice.code = state.code;
    notice.new_code = state.new_code;
    notify.PostAppInstallCtrl(notice);
    return true;
  } catch (const json::exception& e) {
    LogCallSite("Json parse error, please check InstallerAppInstallState, {}")(e.what());
  } catch (const std::exception& e) {
    LogCallSite("app install state not handled: {}")(e.what());
  }
  return false;
};

const auto kInstallCtrl = [](IInstallNotify& notify, const ipc::IpcPacket& packet) -> bool {
  try {
    InstallCtrl ctrl;
    from_json(packet.data, ctrl);
    // The order is passed on as parsed; nothing here compares its app id or source with the
    // running job.
    notify.OnUserInstallCtrl(ctrl);
    return true;
  } catch (const json::exception& e) {
    LogCallSite("Json parse error, please check InstallCtrl, {}")(e.what());
  } catch (const std::exception& e) {
    LogCallSite("install ctrl not handled: {}")(e.what());
  }
  return false;
};

const auto kInstallerParams = [](IInstallNotify& notify, const ipc::IpcPacket& packet) -> bool {
  try {
    LogCallSite("InstallParamsChange: {}")(packet.data.dump());
    InstallerParams params;
    from_json(packet.data, params);
    // Only the client's own commands may reach the client later on.
    if (!params.pseudo_protocol.empty() && !IsAcceptedPseudoProtocol(params.pseudo_protocol)) {
      LogCallSite("InstallParamsChange: pseudo_protocol refused: {}")(params.pseudo_protocol);
      // Only the command is dropped. The remaining parameters still reach the front end, and the
      // message counts as handled.
      params.pseudo_protocol.clear();
    }
    notify.PostInstallerParamsChange(params);
    return true;
  } catch (const json::exception& e) {
    LogCallSite("Json parse error, please check InstallerParams, {}")(e.what());
  } catch (const std::exception& e) {
    LogCallSite("installer params not handled: {}")(e.what());
  }
  return false;
};

const auto kEnvironmentCheck = [](IInstallNotify& notify, const ipc::IpcPacket& packet) -> bool {
  try {
    LogCallSite("check envrionment: {}")(packet.data.dump());
    CheckEnvironmentResultMessage message;
    from_json(packet.data, message);
    InstallNotice notice;
    // The outcomes that end the check become a stage notice; a heartbeat or an unknown result
    // returns before the post. False is therefore left for messages that raised an exception.
    switch (message.result) {
      case kEnvCheckHeartbeat:
        // Only the time is recorded, and no notice is posted. Relaxed order is enough for a single
        // timestamp that publishes no other data.
        LastEnvCheckHeartbeat.store(EnvCheckClock().NowNs(), std::memory_order_relaxed);
        return true;
      case kEnvCheckCancelled:
        notice.stage = InstallStage::EnvironmentCheckCancelled;
        break;
      case kEnvCheckPassed:
        notice.stage = InstallStage::EnvironmentCheckPassed;
        break;
      case kEnvCheckFailed:
        notice.stage = InstallStage::EnvironmentCheckFailed;
        // Only a failure carries the message text; for the other stages detail stays empty.
        notice.detail = message.msg;
        break;
      default:
        return true;  // accepted and ignored
    }
    notify.PostInstallCtrl(notice);
    return true;
  } catch (const json::exception& e) {
    LogCallSite("Json parse error, please check CheckEnvironmentResultMessage, {}")(e.what());
  } catch (const std::exception& e) {
    LogCallSite("environment check not handled: {}")(e.what());
  }
  return false;
};

// The answer is JSON null in every case, whether the stop was passed on, the channel differed or
// the query could not be parsed, so the asker cannot tell these apart.
const auto kStopDownload = [](IInstallNotify& notify, const json& data) -> json {
  try {
    QueryStopDownload query;
    from_json(data, query);
    const GlobalConfig& config = GlobalConfig::GetInstance();
    // A query for another channel is ignored, so it does not stop this run.
    if (query.channel_id == config.install_config.channel_id) {
      // A configuration without an app id stops through the empty one,
      // which is then the run's own.
      InstallCtrl ctrl;
      ctrl.code = kInstallCtrlStop;
      ctrl.app_id = config.install_config.app_id.value_or(std::string());
      // App id and source are filled from this run's own configuration, so the order names this
      // job. It then takes the same path as a stop sent as an install control message.
      ctrl.source = config.sdk_product;
      notify.OnUserInstallCtrl(ctrl);
    }
  } catch (const json::exception& e) {
    LogCallSite("Json parse error, please check QueryStopDownload, {}")(e.what());
  } catch (const std::exception& e) {
    LogCallSite("stop download not handled: {}")(e.what());
  }
  return nullptr;
};

}  // namespace

// The null test comes first and short-circuits, so an empty packet gives false and is never
// dereferenced. The three wrappers below do the same.
bool HandleAppInstallState(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  return packet && kAppInstallState(notify, *packet);
}

bool HandleInstallCtrl(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  return packet && kInstallCtrl(notify, *packet);
}

bool HandleInstallerParams(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  return packet && kInstallerParams(notify, *packet);
}

bool HandleEnvironmentCheck(IInstallNotify& notify, const std::shared_ptr<ipc::IpcPacket>& packet) {
  return packet && kEnvironmentCheck(notify, *packet);
}

// The data arrives by reference, so there is no null packet to test for.
json AnswerStopDownload(IInstallNotify& notify, const json& data) { return kStopDownload(notify, data); }

namespace {

// The message ids of RegisterInstallIpcHandlers.
constexpr int32_t kMessageIds[] = {kMsgClientAppInstallState, kMsgInstallCtrl, kMsgInstallerParams,
                                   kMsgCheckEnvironmentResult};

}  // namespace

// Call this once the configuration is loaded, because install_action decides whether the stop
// query is registered. The notify pointer given with each handler is also the one
// UnregisterInstallIpcHandlers passes to take it out again.
void RegisterInstallIpcHandlers(IInstallNotify* notify) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  const auto& handlers = context.msg_handler();
  // A refused registration is only logged and the rest still go ahead, so a front end can end up
  // with some of the handlers and not others.
  const auto told = [](const char* kind, int32_t id, bool registered) {
    if (!registered) LogCallSite("{} {} is handled by another front end already; not registered again")(kind, id);
  };
  told("message", kMsgClientAppInstallState,
       handlers->Register({kMsgClientAppInstallState,
                           [notify](std::shared_ptr<ipc::IpcPacket> p) { return HandleAppInstallState(*notify, p); },
                           notify}));
  told("message", kMsgInstallCtrl,
       handlers->Register({kMsgInstallCtrl,
                           [notify](std::shared_ptr<ipc::IpcPacket> p) { return HandleInstallCtrl(*notify, p); },
                           notify}));
  // With any other install_action this front end registers no handler for the stop query.
  if (GlobalConfig::GetInstance().install_action == 1) {
    told("query", kQueryStopDownload,
         context.query_responser()->Register(
             {kQueryStopDownload, [notify](const json& data) { return AnswerStopDownload(*notify, data); }, notify}));
  }
  told("message", kMsgInstallerParams,
       handlers->Register({kMsgInstallerParams,
                           [notify](std::shared_ptr<ipc::IpcPacket> p) { return HandleInstallerParams(*notify, p); },
                           notify}));
  told("message", kMsgCheckEnvironmentResult,
       handlers->Register({kMsgCheckEnvironmentResult,
                           [notify](std::shared_ptr<ipc::IpcPacket> p) { return HandleEnvironmentCheck(*notify, p); },
                           notify}));
}

// Must run before the front end is destroyed, since the callbacks dereference its pointer.
void UnregisterInstallIpcHandlers(IInstallNotify* notify) {
  ipc::IpcContext& context = ipc::IpcContext::Instance();
  // A message id added to the registration has to be added to kMessageIds too, or its callback
  // would stay behind with a dangling pointer.
  for (const int32_t id : kMessageIds) context.msg_handler()->Unregister(id, notify);
  // Done without looking at install_action, so the clean-up does not depend on the value being the
  // same as at registration.
  context.query_responser()->Unregister(kQueryStopDownload, notify);
}
