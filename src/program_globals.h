// The program's process-wide objects that exist before main runs, built in a
// fixed order by BuildProgramGlobals (called from main.cpp's static
// initialisation) and destroyed in the reverse order after main returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/base/process_util.h"
#include "common/feedback/process_probes.h"
#include "common/web_client/curl.h"

using AppStatusActionTable = std::unordered_map<std::string, std::string>;
// Status word of an app install state from the engine's client to the
// app-install action handed to the front end (19 rows).
const AppStatusActionTable& AppStatusActionMap();
// The action for a status; none for a status that is not a key (exact case).
std::optional<std::string> AppStatusToAction(const std::string& status);

using SecuritySoftwareTable = std::unordered_map<std::u16string, int32_t>;
// Security products and their decimal-digit codes (5 rows).
const SecuritySoftwareTable& kSecuritySoftwareTypes();
// The sum of the codes of the products whose name contains a key of the
// table; each product adds the code of the first key it contains once.
int32_t SecuritySoftwareCode(const std::vector<std::u16string>& product_names);

// The HTTP library's process-wide set-up: libcurl initialised with every
// feature, the proxy variables removed from the environment (so neither
// libcurl nor the programs the installer starts take a proxy from them), and
// libcurl's clean-up at exit.
class HttpLibrary {
 public:
  static HttpLibrary& GetInstance();
  ~HttpLibrary();
  HttpLibrary(const HttpLibrary&) = delete;
  HttpLibrary& operator=(const HttpLibrary&) = delete;

 private:
  HttpLibrary();
};
// Unsets "http_proxy", "https_proxy", "HTTP_PROXY" and "HTTPS_PROXY".
using web_client::curl::RemoveProxyVariables;

// The app-detail cache and its lock: GetAppDetailCache() of
// common/data/app_detail_fetcher.h, built here in its place in the order.

// Per-process CPU samplers (CpuSamplers) live with the process probes.

// The reporting SDK's upload worker count for a number of hardware threads:
// 2 below 3 (0 included), 3 for 3, 4 above.
uint32_t UploadWorkerCountFor(uint32_t hardware_threads);
uint32_t UploadWorkerCount();

// The reporting SDK's own objects (configuration, common parameters, getters,
// profile cache, transport manager and its pool) come from
// Farsel::BuildStaticObjects, after the CPU samplers; the cache of the
// device-identity id comes after the app-status table.

// Builds every object above and the configuration, in their order. Only the
// first call does anything; main.cpp makes it during static initialisation.
bool BuildProgramGlobals();
