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

// The security-product table is the probe's own kSecuritySoftwareTypes
// (common/probes/security_software.h), a constant of the program image.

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

// The reporting SDK's own objects (configuration, common parameters, getters,
// profile cache, transport manager with its pool and upload worker count)
// come from Farsel::BuildStaticObjects, after the CPU samplers. The
// device-identity objects (the identity SDK's defaults, the cache of the
// service's id, the identity library's binding state) come after the
// app-status table.

// Builds every object above and the configuration, in their order. Only the
// first call does anything; main.cpp makes it during static initialisation.
bool BuildProgramGlobals();
