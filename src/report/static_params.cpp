/*
 * Collects the facts that stay the same for a run into one map, and fills the SDK's start
 * configuration from the deployment settings. InitStaticParams does the collecting through small
 * readers that turn a failed source into empty text or a fixed value, so one missing source does
 * not stop the others. Two of its steps do more than read: the manufacturer may be written back to
 * the registry, and the stored identifiers are deciphered with the device id. MultiInst supplies
 * the registry keys and the data path, so they follow the product it was initialised with.
 */
#include "src/report/static_params.h"

#include <unistd.h>

#include <thread>

#include "common/base/encoding.h"
#include "common/base/locale_util.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/base/xxtea.h"
#include "common/deployment/deployment_settings.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "common/log/logger.h"
#include "common/probes/env_probe.h"
#include "platform/files/fs.h"
#include "platform/system/sysinfo.h"

namespace param {

namespace {

std::string LogicalProcessorCount() {
  // sysconf gives -1 when it cannot tell, so only a positive number is taken: first the processors
  // online, then the configured ones, and "0" if neither is known.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) return std::to_string(online);
  const long configured = sysconf(_SC_NPROCESSORS_CONF);
  return std::to_string(configured > 0 ? configured : 0);
}

std::string Probe(std::string_view key) { return ReadEnvProbe(key).value_or(std::string()); }

}  // namespace

void FillFarselConfig(FarselConfig& config) {
  const deployment::Settings& settings = deployment::Get();
  config.app_key = settings.sdk.app_key;
  config.debug_app_key = settings.sdk.debug_app_key;
  config.report_host = settings.report_server.host;
  config.report_port = settings.report_server.port;
  config.report_public_key = settings.report_server.public_key;
  config.debug = IsFarselDebugEnabled();
  const std::u16string db = MultiInst::GetInstance().GetAppDataPath(kAppDataDb, true);
  const auto host = platform::fs::ToHostPath(db);
  // A path that has no host counterpart leaves db_path empty.
  config.db_path = host ? host->string() : std::string();
  config.ansi_code_page = base::AnsiCodePage();
}

void GetCpuVendor(std::string& vendor, std::string& brand) {
  // Starts at 0, which the switch maps to "Unknown", so a code that is not filled in is still
  // reported as a defined text.
  int32_t code = 0;
  base::GetCpuInfo(&code, &brand);
  switch (code) {
    case 1:
      vendor = "Intel";
      break;
    case 2:
      vendor = "AMD";
      break;
    case 3:
      vendor = "Other";
      break;
    default:
      vendor = "Unknown";
  }
}

std::string GetOaid(int32_t kind) {
  const std::string stored = GetStoredOaid(kind);
  // Checked before the device id is asked for, since without a stored text there is nothing to
  // decipher. An empty id ends the call as well, because the id is the key.
  if (stored.empty()) return {};
  const std::string key = FarselClient::FarselDeviceId();
  if (key.empty()) return {};
  return base::XxteaDecryptFromBase64(key, stored);
}

std::string PhysicalMemoryText() {
  // The installed size comes in KiB and the usable total in bytes, so the two arguments must not
  // be swapped.
  return std::to_string(base::system_info_internal::MemoryGiB(platform::sysinfo::InstalledMemoryKiB(),
                                                              platform::sysinfo::TotalPhysicalBytes()));
}

std::string SystemManufacturer() {
  // The emulated machine's BIOS key, which Windows fills at boot: a missing
  // manufacturer is filled from the machine's firmware tables.
  constexpr char16_t kBiosKey[] = u"HARDWARE\\DESCRIPTION\\System\\BIOS";
  const std::u16string stored = base::RegReadString(HKEY_LOCAL_MACHINE, kBiosKey, u"SystemManufacturer", u"");
  if (!stored.empty()) return base::WideToUtf8(stored);
  const auto firmware = platform::sysinfo::GetSystemManufacturer();
  if (!firmware || firmware->empty()) return {};
  // A failed write is only logged and the firmware's text is still returned; the key then stays
  // empty, and the next call asks the firmware again.
  if (!base::RegWriteString(HKEY_LOCAL_MACHINE, kBiosKey, u"SystemManufacturer", base::Utf8ToWide(*firmware))) {
    LogCallSite("[ERROR] SystemManufacturer could not be written")();
  }
  return *firmware;
}

void InitStaticParams(Farsel::ParamMap& params) {
  MultiInst& env = MultiInst::GetInstance();
  params["data_version"] = "v0002";
  params["os_type"] = "3";
  params["architecture"] = base::GetArchitectureName(false);
  params["architecture_machine"] = base::GetArchitectureName(true);
  params["biz_id"] = "Nuvarel";
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = LogicalProcessorCount();
  params["windows_manufacturer"] = SystemManufacturer();
  params["locale"] = base::WideToUtf8(base::GetLocaleTag());
  params["system_type"] = "windows";
  params["system_version"] = base::GetOsVersionString();
  params["physical_memory"] = PhysicalMemoryText();
  // This value belongs to the user and lies under the client's key, while the install source below
  // is machine-wide under the product's key.
  params["device_perf_tier"] = base::WideToUtf8(
      base::RegReadString(HKEY_CURRENT_USER, env.GetComponentKey(kComponentClient), u"DevicePerfTier", u""));
  params["install_source"] = base::WideToUtf8(
      base::RegReadString(HKEY_LOCAL_MACHINE, env.GetComponentKey(kComponentOther), u"InstallSource", u""));
  std::string vendor;
  std::string brand;
  GetCpuVendor(vendor, brand);
  params["cpu_vendor"] = vendor;
  params["cpu_model"] = brand;
  params["laptop"] = Probe("laptop");
  params["ac_status"] = Probe("ac_status");
  params["opengl_demo_enable"] = Probe("opengl_demo_enable");
  params["image_type"] = std::to_string(env.GetImageFileState());
  // The kinds do not follow the order of the keys: mobile is 3 and PC is 2.
  params["win_oaid"] = GetOaid(1);
  params["mobile_oaid"] = GetOaid(3);
  params["pc_oaid"] = GetOaid(2);
  params["pc_old_oaid"] = GetOaid(4);
}

}  // namespace param
