/*
 * Composes the client's pseudo-protocol commands from GlobalConfig and hands them to
 * LaunchMarketEx, which tries IPC first and falls back to starting the program. The install-source
 * text reaches the commands along two paths: GetExtraInfo takes its "extra_info" for
 * ExtraInfoFromInstaller and GetApkChannel, while GetReportInfo merges its "report_info" over the
 * report flags. The text is parsed again at each read, so one malformed text can be logged several
 * times for a single command. A text that does not parse costs a command its extra data but does
 * not stop the delivery.
 */
#include "src/tool/launch_market.h"

#include <fmt/format.h>

#include "common/base/cmd_util.h"
#include "common/base/encoding.h"
#include "common/base/process_util.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/ipc/ipc_packet.h"
#include "common/log/logger.h"
#include "src/global_config.h"
#include "src/tool/report_info_flags.h"

using nlohmann::json;

namespace {

// Compact JSON (sorted keys, raw UTF-8), percent-encoded.
std::string EncodeJson(const json& value) { return base::UrlEncode(ipc::DumpCompact(value)); }

// Sets every member of `from` in `into`: members that are objects on both
// sides are merged the same way, anything else (null included) replaces.
void MergeObjects(json& into, const json& from) {
  for (const auto& [key, value] : from.items()) {
    auto it = into.find(key);
    if (it != into.end() && it->is_object() && value.is_object()) {
      // Merging {"a":{"c":2}} into {"a":{"b":1}} gives {"a":{"b":1,"c":2}}, while merging {"a":3}
      // into it gives {"a":3}.
      MergeObjects(*it, value);
    } else {
      into[key] = value;
    }
  }
}

// The extra information with "source" set to "installer"; a value that is
// neither null nor an object is logged and kept as it is.
json ExtraInfoFromInstaller(std::optional<bool> show_env_check, const std::source_location& site) {
  json extra = GetExtraInfo();
  try {
    // On null, operator[] creates an object, so a missing "extra_info" still yields
    // {"source":"installer"}. On a string, number or array it throws before anything is changed,
    // and the second insertion is skipped. A "source" that came with the install source is
    // overwritten.
    extra["source"] = "installer";
    if (show_env_check) extra["show_env_check"] = *show_env_check;
  } catch (const json::exception& e) {
    LogCallSite("json insert fail, message: {}", site)(e.what());
  }
  return extra;
}

const char* IsNewInstall() { return GlobalConfig::IsEngineInstalled() ? "false" : "true"; }

// An unset pullup type counts as 1, the one value that is not silent.
bool SilentDelivery() { return GlobalConfig::GetInstance().install_config.pullup_type.value_or(1) != 1; }

}  // namespace

json GetExtraInfo() {
  const std::string& text = GlobalConfig::GetInstance().install_source_text;
  if (text.empty()) return nullptr;
  try {
    const json source = json::parse(text);
    if (source.is_object()) {
      // A null "extra_info" and a missing one look the same to the callers.
      if (auto it = source.find("extra_info"); it != source.end()) return *it;
    }
  } catch (const json::exception& e) {
    LogCallSite("json parse fail, message: {}")(e.what());
  }
  return nullptr;
}

std::string GetReportInfo() {
  json info = GetReportInfoFlags();
  const std::string& text = GlobalConfig::GetInstance().install_source_text;
  if (!text.empty()) {
    try {
      const json source = json::parse(text);
      if (source.is_object()) {
        if (auto it = source.find("report_info"); it != source.end()) {
          if (!it->is_object()) {
            // Caught a few lines below, so a "report_info" of the wrong type is logged like a
            // parse failure and `info` keeps the flags alone.
            throw json::type_error::create(312, std::string("cannot use update() with ") + it->type_name(), &*it);
          }
          MergeObjects(info, *it);
        }
      }
    } catch (const json::exception& e) {
      LogCallSite("json parse fail, message: {}")(e.what());
    }
  }
  return ipc::DumpCompact(info);
}

std::string GetApkChannel() {
  const json extra = GetExtraInfo();
  if (!extra.is_object()) return {};
  const auto it = extra.find("apk_channel");
  if (it == extra.end()) return {};
  try {
    // get() throws when the value is not a string, for example 5, and that counts as no channel.
    return it->get<std::string>();
  } catch (const json::exception& e) {
    LogCallSite("json parse fail, message: {}")(e.what());
    return {};
  }
}

// The report_info here is the flags alone, without the install source's part that the call-app and
// window-active commands merge in. silent is fixed at 1; the pullup type affects only how
// LaunchMarketInstallApp delivers the command.
std::string BuildInstallAppCommand(bool show_env_check, std::source_location site) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallConfig& c = config.install_config;
  return fmt::format(
      "nuvarel://app/installAndNoticeDownloader?wuk_downloader_channel_id={}&pkgname={}&game_type={}"
      "&apk_channel={}&silent=1&client_type={}&extra_info={}&report_info={}&is_new_install={}",
      c.channel_id.value_or(0), c.app_id.value_or(""), c.app_type.value_or(0), GetApkChannel(),
      c.client_type.value_or(-1), EncodeJson(ExtraInfoFromInstaller(show_env_check, site)),
      EncodeJson(GetReportInfoFlags()), IsNewInstall());
}

std::string BuildCallAppCommand(std::source_location site) {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const InstallConfig& c = config.install_config;
  // The control flags are read live here, while report_info carries the copy GetReportInfoFlags
  // took at its first use, so the two can differ. Pullup type 3 gives silent=0 unless one of the
  // flags is set.
  const bool silent = c.pullup_type.value_or(1) == 2 || config.control_flags.is_relate_engine() ||
                      config.control_flags.is_show_progress();
  return fmt::format(
      "nuvarel://app/callAppAutoAdaptiveEnv?wuk_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}"
      "&report_info={}&silent={}&app_pullup_type={}&client_type={}&window_config={}&is_new_install={}",
      c.channel_id.value_or(0), c.app_id.value_or(""), c.app_type.value_or(0),
      EncodeJson(ExtraInfoFromInstaller(std::nullopt, site)), base::UrlEncode(GetReportInfo()), silent ? 1 : 0,
      c.app_pullup_type.value_or(2), c.client_type.value_or(-1), config.window_config, IsNewInstall());
}

std::string BuildWindowActiveCommand() {
  const InstallConfig& c = GlobalConfig::GetInstance().install_config;
  const int32_t pullup_type = c.pullup_type.value_or(1);
  // Pullup type 1 gives silent=0 and tray=1, type 2 gives silent=1 and tray=1, type 3 gives
  // silent=1 and tray=0.
  return fmt::format(
      "nuvarel://client/windowActive?wuk_downloader_channel_id={}&report_info={}&silent={}&client_type={}"
      "&tray={}",
      c.channel_id.value_or(0), base::UrlEncode(GetReportInfo()), pullup_type != 1 ? 1 : 0, c.client_type.value_or(-1),
      pullup_type != 3 ? 1 : 0);
}

std::string BuildOpenDeviceCheckCommand() {
  const InstallConfig& c = GlobalConfig::GetInstance().install_config;
  return fmt::format("nuvarel://client/openDeviceCheck?isSdk=0&source=installer&pkgname={}&silent=1&report_info={}",
                     c.app_id.value_or(""), EncodeJson(GetReportInfoFlags()));
}

std::u16string BuildClientCommandLine(const std::string& command, bool silent) {
  // The map sorts its keys, so the options come out as from, pseudo-protocol, silent, whatever the
  // order of insertion.
  std::map<std::string, std::string> options{{"from", "1002"}, {"pseudo-protocol", command}};
  if (silent) options.emplace("silent", "");
  return base::BuildCommandLine(options);
}

bool LaunchMarketInstallApp(bool show_env_check) {
  // The default `site` argument is evaluated here, so a failed insertion is logged under this
  // function's name.
  const std::string command = BuildInstallAppCommand(show_env_check);
  LogCallSite("send install app protocol {}")(command);
  return LaunchMarketEx(command, SilentDelivery());
}

bool LaunchMarketInstallAppOrLaunchApp(bool show_env_check) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  if (config.install_from_sdk != 1) return LaunchMarketInstallApp(show_env_check);
  const std::string command = config.install_config.client_pseudo_protocol.value_or("");
  // Without a ready-made command there is nothing to hand over: an empty one
  // would start the client with no task while the run counts as launched.
  if (command.empty()) {
    LogCallSite("install by sdk without a pseudo protocol, nothing to launch")();
    return false;
  }
  // Set before the delivery, whatever its result: the window sends no second
  // command.
  config.client_launched = true;
  return LaunchMarketEx(command, SilentDelivery());
}

bool LaunchMarketWithApp(std::string& command) {
  // Filled before the delivery, so the caller has the text even when the result is false.
  command = BuildCallAppCommand();
  return LaunchMarketEx(command, SilentDelivery());
}

bool LaunchMarket(std::string& command) {
  command = BuildWindowActiveCommand();
  LogCallSite("LaunchMarket:{}")(command);
  return LaunchMarketEx(command, SilentDelivery());
}

bool LaunchMarketEx(const std::string& command, bool silent) {
  LogCallSite("LaunchMarketEx:{}")(command);
  if (command.empty()) {
    LogCallSite("empty pseudo protocol, nothing sent")();
    return false;
  }
  // A running process may still not take the message; a failed send falls through to the start
  // below. The packet has no field for `silent`, which matters only for that start.
  if (base::GetProcessIdByName(kClientProgramName) != 0) {
    auto packet = ipc::MakeIpcPacket(ipc::AppStore, kPseudoProtocolMsgId, json{{"content", command}}, true);
    if (ipc::SendPacket(packet, true)) return true;
    LogCallSite("ipc pseudo protocol fail, protocol_string: {}")(command);
  }
  const std::u16string folder = MultiInst::GetInstance().GetComponentBinPath(kComponentClient, false);
  const std::u16string program = JoinPath(folder, kClientProgramName);
  // Without waiting, a zero code says that the program was started, not that it has handled the
  // command.
  const uint32_t code = base::ShellExecuteAndWait(program, BuildClientCommandLine(command, silent), nullptr,
                                                  /*wait=*/false, folder, /*show=*/true, 0);
  if (code != 0) {
    LogCallSite("execute store fail, error_code: {}, protocol_string: {}")(code, command);
  }
  return code == 0;
}
