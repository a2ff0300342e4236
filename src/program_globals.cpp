#include "src/program_globals.h"

#include <cstdlib>
#include <thread>
#include <utility>

#include "common/base/named_mutex.h"
#include "common/data/app_detail_fetcher.h"
#include "common/env/settings_switch.h"
#include "common/web_client/curl.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "src/global_config.h"
#include "src/report/shared_screen.h"
#include "src/report/volatile_params.h"

namespace {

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

// In the order products are matched against.
constexpr std::pair<const char16_t*, int32_t> kSecuritySoftware[] = {
    {u"砚川卫士", 1}, {u"360", 10}, {u"金山", 100}, {u"瑞星", 1000}, {u"火绒", 10000},
};

}  // namespace

const AppStatusActionTable& AppStatusActionMap() {
  static const AppStatusActionTable table(std::begin(kAppStatusActions), std::end(kAppStatusActions));
  return table;
}

std::optional<std::string> AppStatusToAction(const std::string& status) {
  const auto& table = AppStatusActionMap();
  const auto it = table.find(status);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

const SecuritySoftwareTable& kSecuritySoftwareTypes() {
  static const SecuritySoftwareTable table(std::begin(kSecuritySoftware), std::end(kSecuritySoftware));
  return table;
}

int32_t SecuritySoftwareCode(const std::vector<std::u16string>& product_names) {
  int32_t sum = 0;
  int32_t seen = 0;  // codes already added (each is one decimal digit)
  for (const auto& name : product_names) {
    for (const auto& [key, code] : kSecuritySoftware) {
      if (name.find(key) == std::u16string::npos) continue;
      if ((seen / code) % 10 == 0) {
        sum += code;
        seen += code;
      }
      break;
    }
  }
  return sum;
}

HttpLibrary& HttpLibrary::GetInstance() {
  static HttpLibrary instance;
  return instance;
}

HttpLibrary::HttpLibrary() { web_client::curl::GlobalInit(); }

HttpLibrary::~HttpLibrary() { web_client::curl::GlobalCleanup(); }

uint32_t UploadWorkerCountFor(uint32_t hardware_threads) {
  if (hardware_threads > 3) return 4;
  if (hardware_threads < 3) return 2;
  return 3;
}

uint32_t UploadWorkerCount() {
  static const uint32_t count = UploadWorkerCountFor(std::thread::hardware_concurrency());
  return count;
}

bool BuildProgramGlobals() {
  static const bool built = [] {
    GlobalConfig::GetInstance();
    base::ClientSettingsDefaults();
    base::AutoStartDefaults();
    AppStatusActionMap();
    // The device-identity objects: the cache of the service's id (the
    // channel's configuration and library binding join it with the channel).
    param::BuildTvx36Cache();
    kSecuritySoftwareTypes();
    base::HeldMutexNames();
    HttpLibrary::GetInstance();
    GetAppDetailCache();
    CpuSamplers();
    // The reporting SDK's objects, then its worker count, then the report
    // getters' shared-screen state.
    Farsel::BuildStaticObjects();
    UploadWorkerCount();
    param::SharedScreenDetector::GetInstance();
    return true;
  }();
  return built;
}
