/*
 * Translates engine status words into front-end actions, and constructs the process-wide objects
 * by touching their accessors one after another. A function-local static is constructed on the
 * first call that reaches it and destroyed in reverse order of construction, so the sequence of
 * calls in BuildProgramGlobals settles both orders. An accessor called earlier from elsewhere
 * would move its object forward in that sequence.
 */
#include "src/program_globals.h"

#include <cstdlib>
#include <utility>

#include "common/base/named_mutex.h"
#include "common/data/app_detail_fetcher.h"
#include "common/env/settings_switch.h"
#include "common/tavox_drun/drun_channel.h"
#include "common/tavox_drun/tavox_sdk.h"
#include "common/web_client/curl.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "src/global_config.h"
#include "src/report/shared_screen.h"
#include "src/report/volatile_params.h"

namespace {

// Keys are matched byte for byte, so the mixed spelling ("INIT", "active", "UnInstalling") must
// stay as it is. A repeated key would leave one entry in the map and lower the size that the test
// expects.
constexpr std::pair<const char*, const char*> kAppStatusActions[] = {
    {"INIT", "app_download_start"},
    {"active", "app_downloading"},
    {"waiting", "app_download_waiting"},
    {"paused", "app_download_pause"},
    {"complete", "app_download_complete"},
    {"removed", "app_download_removed"},
    {"error", "app_download_error"},
    {"BeginInstall", "app_install_start"},
    {"Installing", "app_installing"},
    {"Installed", "app_install_complete"},
    {"InstallError", "app_install_error"},
    {"BeginUninstall", "app_uninstall_start"},
    {"UnInstalling", "app_uninstalling"},
    {"EndUninstall", "app_uninstall_complete"},
    {"UnInstallError", "app_uninstall_error"},
    {"NeedUpdate", "app_need_update"},
    {"BeginLaunch", "app_launch_start"},
    {"CompleteLaunch", "app_launch_complete"},
    {"LaunchError", "app_launch_error"},
};

}  // namespace

const AppStatusActionTable& AppStatusActionMap() {
  static const AppStatusActionTable table(std::begin(kAppStatusActions), std::end(kAppStatusActions));
  return table;
}

// Looks up without inserting and returns a copy: "active" gives "app_downloading", while "Active"
// or an empty status gives nullopt.
std::optional<std::string> AppStatusToAction(const std::string& status) {
  const auto& table = AppStatusActionMap();
  const auto it = table.find(status);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

HttpLibrary& HttpLibrary::GetInstance() {
  static HttpLibrary instance;
  return instance;
}

HttpLibrary::HttpLibrary() { web_client::curl::GlobalInit(); }

HttpLibrary::~HttpLibrary() { web_client::curl::GlobalCleanup(); }

bool BuildProgramGlobals() {
  // The static's initialiser runs the lambda once, and concurrent callers wait for it. Nothing
  // called inside may call BuildProgramGlobals again, since re-entering a static's initialisation
  // is undefined.
  static const bool built = [] {
    GlobalConfig::GetInstance();
    base::ClientSettingsDefaults();
    base::AutoStartDefaults();
    AppStatusActionMap();
    // The device-identity objects: the identity SDK's defaults, the cache of
    // the service's id and the identity library's binding state.
    GetDefaultSdkConfig();
    param::BuildTvx36Cache();
    tavox_drun::TavoxSdk::GetInstance();
    // The security-product table (kSecuritySoftwareTypes) is a constant.
    base::HeldMutexNames();
    // Statics first constructed after this one are destroyed before it, so they are gone by the
    // time GlobalCleanup runs.
    HttpLibrary::GetInstance();
    GetAppDetailCache();
    CpuSamplers();
    // The reporting SDK's objects (its upload worker count with its
    // transport manager), then the report getters' shared-screen state.
    Farsel::BuildStaticObjects();
    param::SharedScreenDetector::GetInstance();
    return true;
  }();
  return built;
}
