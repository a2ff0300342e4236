// Handing the run over to the engine's client, NuvarelStore.exe: one command
// of the engine's pseudo-protocol ("nuvarel://app/..." or
// "nuvarel://client/..."), composed from the run's configuration, or the
// ready-made command of the install configuration.
//
// Delivery: an IPC message 10003 {"content": command} to the client (10001)
// when a NuvarelStore.exe runs and takes it; otherwise the client program in
// its component folder is started with --from "1002" --pseudo-protocol
// "<command>" and, when silent, --silent "". Nothing waits for the client.
//
// Encoding inside a command: integers in decimal; JSON values as compact
// JSON (sorted keys, raw UTF-8) percent-encoded; app_id, the apk channel and
// the window-config text inserted as they are (the client parses them so).
//
// Every function reads GlobalConfig at the moment of the call, runs on its
// caller's thread, catches its JSON errors and throws nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <source_location>
#include <string>

// IPC message id of a pseudo-protocol command to the client.
inline constexpr int32_t kPseudoProtocolMsgId = 10003;  // fixed: the client's message id
inline constexpr char16_t kClientProgramName[] = u"NuvarelStore.exe";

// The "extra_info" member of the install-source JSON, or null.
nlohmann::json GetExtraInfo();
// The report flags with the install source's "report_info" object merged
// in (objects key by key, anything else replacing), as compact JSON.
std::string GetReportInfo();
// The "apk_channel" string of the extra information, or empty.
std::string GetApkChannel();

// The commands, composed from the configuration. JSON errors are logged
// with the caller's function name.
// "nuvarel://app/installAndNoticeDownloader?...".
std::string BuildInstallAppCommand(bool show_env_check, std::source_location site = std::source_location::current());
// "nuvarel://app/callAppAutoAdaptiveEnv?...".
std::string BuildCallAppCommand(std::source_location site = std::source_location::current());
// "nuvarel://client/windowActive?...".
std::string BuildWindowActiveCommand();
// "nuvarel://client/openDeviceCheck?...", for the window's completion step
// (delivered with LaunchMarketEx, silent).
std::string BuildOpenDeviceCheckCommand();
// The client's command line for a start with the command.
std::u16string BuildClientCommandLine(const std::string& command, bool silent);

// Composes and delivers the install-app command.
bool LaunchMarketInstallApp(bool show_env_check);
// The ready-made command when the SDK asked for the install (install-by-sdk
// 1): sets the client-launched flag and delivers it; a missing ready-made
// command is no launch (false, flag unset). Otherwise LaunchMarketInstallApp.
bool LaunchMarketInstallAppOrLaunchApp(bool show_env_check);
// Compose the command into `command` and deliver it.
bool LaunchMarketWithApp(std::string& command);
bool LaunchMarket(std::string& command);
// Delivers a command: true when the IPC message was taken or the client was
// started. An empty command is delivered nowhere and answers false.
bool LaunchMarketEx(const std::string& command, bool silent);
