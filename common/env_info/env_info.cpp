#include "common/env_info/env_info.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <mutex>
#include <utility>

#include "common/base/disk_util.h"
#include "common/base/encoding.h"
#include "common/base/locale_util.h"
#include "common/base/process_security.h"
#include "common/base/process_util.h"
#include "common/base/system_info.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/env/settings_switch.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/fs.h"

namespace base {
namespace {

std::mutex& SourcesMutex() {
  static std::mutex mutex;
  return mutex;
}

EnvInfoSources& Sources() {
  static EnvInfoSources sources;
  return sources;
}

EnvInfoSources CurrentSources() {
  std::lock_guard lock(SourcesMutex());
  return Sources();
}

// The virtualization state the driver reported, asked once per process:
// -2 not yet asked, -1 no answer, 1 on, 0 off.
struct VtStateCache {
  std::mutex mutex;
  int32_t state = -2;
};

int32_t QueryVtStateByDriver(VtStateCache& cache, const EnvInfoSources& sources) {
  std::lock_guard lock(cache.mutex);
  if (cache.state == -2) {
    cache.state = -1;
    if (sources.vt_driver) {
      if (const std::optional<bool> on = sources.vt_driver()) cache.state = *on ? 1 : 0;
    }
  }
  return cache.state;
}

int32_t VtState(const EnvInfoSources& sources) {
  if (IsWindows7()) {
    if (IsCpuVirtualizationSupported() != 1) return 0;
    static VtStateCache cache;
    return QueryVtStateByDriver(cache, sources);
  }
  return IsVirtualizationUsable();
}

EnvInfo ComputeMachineInfo() {
  EnvInfo info;
  static const HardwareRecord hardware = GetHardwareRecord();
  info.cpu_core_number = hardware.cpu_count;
  info.physical_memory = hardware.memory;
  info.architecture = hardware.architecture;
  info.architecture_machine = hardware.machine_architecture;
  info.cpu_vendor = hardware.cpu_vendor;
  info.cpu_model = hardware.cpu_brand;
  info.system_version = hardware.os_version;
  info.locale = WideToUtf8(GetLocaleTag());
  info.max_disk_size = PickLargestFreeDrive().first;
  const EnvInfoSources sources = CurrentSources();
  if (sources.graphics) {
    GraphicsNames names = sources.graphics();
    info.graphics_vendor = std::move(names.vendor_class);
    info.graphics_model = std::move(names.renderer);
  }
  info.guid = FarselClient::FarselDeviceId();
  return info;
}

}  // namespace

void SetEnvInfoSources(EnvInfoSources sources) {
  std::lock_guard lock(SourcesMutex());
  Sources() = std::move(sources);
}

const EnvInfo& GetMachineInfo() {
  static const EnvInfo machine = ComputeMachineInfo();
  return machine;
}

uint64_t GetCreationTimeSeconds(std::u16string_view win_path) {
  const auto host = platform::fs::ToHostPath(win_path);
  if (!host) return 0;
  struct statx stx {};
  if (statx(AT_FDCWD, host->c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &stx) != 0) return 0;
  // Some file systems keep no birth time; the change time then stands in.
  // It is not the folder's making: it moves whenever an entry is added to
  // the folder or removed from it, or the folder is renamed or changes its
  // owner or permissions, so it tells the folder's last such change.
  int64_t seconds = 0;
  if (stx.stx_mask & STATX_BTIME) {
    seconds = stx.stx_btime.tv_sec;
  } else if (stx.stx_mask & STATX_CTIME) {
    seconds = stx.stx_ctime.tv_sec;
  }
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

EnvInfo BuildEnvInfo() {
  EnvInfo info = GetMachineInfo();
  const EnvInfoSources sources = CurrentSources();
  MultiInst& inst = MultiInst::GetInstance();

  info.nubox_version = WideToUtf8(inst.GetComponentVersion(kComponentBox));
  info.nuvarel_version = WideToUtf8(inst.GetComponentVersion(kComponentClient));
  info.client_type = GetClientType();
  info.oem_type = 0;
  info.hyperv_state = IsHyperVActive();
  info.image_version = WideToUtf8(inst.GetComponentVersion(kComponentImage));
  info.main_version = WideToUtf8(inst.GetMainVersion());
  info.media_channel = std::to_string(static_cast<uint32_t>(inst.GetChannelId()));
  info.vt_state = VtState(sources);
  info.login_openid.clear();
  info.login_type.clear();
  info.tavox = sources.tavox_id ? sources.tavox_id() : std::string();
  info.region = WideToUtf8(GetLocaleCountryCode());
  for (char& c : info.region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  info.is_auto_pre_download = GetPreDownloadSwitch();
  info.is_open_market = GetProcessIdByName(u"NuvarelStore.exe") != 0 ? 1 : 0;
  // The install folder's creation instant as the file system keeps it: no
  // local-time round trip, so daylight saving cannot shift it.
  const std::u16string install_path = inst.GetInstallPath(false);
  info.wuk_install_time = install_path.empty() ? 0 : GetCreationTimeSeconds(install_path);
  info.wuk_open_time = GetAppStoreLaunchTime();
  info.hyperv_env_state = IsHyperVComponentMissing();
  return info;
}

}  // namespace base
