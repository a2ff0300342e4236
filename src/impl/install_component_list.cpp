// The install job's component list (Install::GetClientUpdateInfo and
// Install::RequestComponentInfo).
#include "common/log/logger.h"
#include "src/global_config.h"
#include "src/impl/client_update.h"
#include "src/impl/install.h"

// The table is consulted only for a run with an SDK product, and the web request follows when that
// gives nothing. If both fail the result is empty, and an empty result is not written to the
// table.
std::optional<data::ClientUpdateInfo> Install::GetClientUpdateInfo() {
  const GlobalConfig& config = GlobalConfig::GetInstance();
  const uint64_t channel = config.install_config.channel_id.value_or(kDefaultChannelId);
  const bool from_sdk = !config.sdk_product.empty();
  std::optional<data::ClientUpdateInfo> info;
  if (from_sdk) info = oem_table_.GetClientUpdateInfo(channel);
  if (!info) info = RequestClientUpdateInfo(MakeRequestControl());
  // Written back also when it came from the cache.
  if (from_sdk && info) oem_table_.SetClientUpdateInfo(channel, *info);
  return info;
}

bool Install::RequestComponentInfo() {
  // A filled list is kept, so a repeated call succeeds whatever the stage is. A selection that
  // came out empty is looked up again.
  if (!components_.empty()) return true;
  GlobalConfig& config = GlobalConfig::GetInstance();
  std::optional<data::ClientUpdateInfo> info;
  if (stage() == InstallStage::DownloadBegin) {
    info = GetClientUpdateInfo();
  } else if (stage() == InstallStage::InstallBegin && !config.sdk_product.empty()) {
    // At InstallBegin the table is the only source: a miss ends in false without a web request.
    info = oem_table_.GetClientUpdateInfo(config.install_config.channel_id.value_or(kDefaultChannelId));
    if (info) from_oem_cache_ = true;
  }
  if (!info) return false;

  config.install_config.nuvarel_main_version = info->version;
  config.SetExperimentId(info->exp_id && !info->exp_id->empty() ? *info->exp_id : std::string("Empty"));
  components_ = SelectComponents(std::move(info->components), config.full_install, config.engine_type,
                                 config.install_config.client_type.value_or(-1));
  // Summed afresh over the selected components, so those left out by SelectComponents do not
  // count: sizes 300000 and 100000 give 400000.
  uint64_t total = 0;
  for (const auto& component : components_) total += component.size;
  total_bytes_ = total;
  return true;
}
