// The description of the app being installed, for the start page: fetched
// from the web API's app-detail path, kept in a process-wide cache and in a
// row of the settings database (Configs.db) that survives across runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/records/app_detail.h"

// The process-wide app-detail cache and its lock (one of the program's
// globals, built before the entry function). Entries are added or replaced
// only after a successful fetch and never expire.
struct AppDetailCache {
  std::mutex lock;
  std::unordered_map<std::string, AppDetail> details;
};
AppDetailCache& GetAppDetailCache();

// The key of a package's row in Configs.db.
std::string AppDetailCacheKey(const std::string& package_name);

// The request body: {"env_info": <fresh environment record>, "pkg_name"}.
// Throws the JSON library's error when the name is not UTF-8.
std::string MakeAppDetailRequest(const std::string& package_name);

inline constexpr uint32_t kAppDetailTimeoutMs = 3000;

// The app's details: from the memory cache when it holds them; else asked
// of the web API (`timeout_ms` to connect, `timeout_ms` in all). A usable reply is
// stored in both caches. A reply that reached the server but holds no
// usable record falls back to the Configs.db row (which is not put into the
// memory cache); a failed transfer gives none. Logs nothing.
std::optional<AppDetail> GetAppDetail(const std::string& package_name, uint32_t timeout_ms = kAppDetailTimeoutMs);
