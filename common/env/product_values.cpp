/*
 * Reads and writes the registry values that describe the product and checks which of its files are
 * on disk. The MultiInst methods use their own object's keys, while the free functions go through
 * the one instance, which must have been through Init first. The hive asked first differs:
 * versions and environment texts prefer HKEY_LOCAL_MACHINE, the client type prefers
 * HKEY_CURRENT_USER.
 */
#include "common/env/product_values.h"

#include "common/base/encoding.h"
#include "common/base/registry.h"
#include "common/base/system_info.h"
#include "common/env/multi_inst.h"

namespace {

// Stands for "not set"; a stored value with exactly this text is treated as missing too.
constexpr char16_t kEnvDefault[] = u"DEFAULT_VALUE";
constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint32_t kLow32AllOnes = 0xffffffffu;

std::u16string ProductKey() { return MultiInst::GetInstance().GetComponentKey(kComponentOther); }

// Present when its attributes can be read: a file or a folder alike.
bool Present(std::u16string_view path) { return base::FileExists(path); }

}  // namespace

// An empty machine value is returned as it stands, unlike in GetRegistryVersion, which then turns
// to the user hive.
std::u16string MultiInst::GetMainVersion() const {
  const std::u16string key = GetComponentKey(kComponentOther);
  std::u16string version = base::RegReadString(HKEY_LOCAL_MACHINE, key, u"Version", kDefaultRegistryVersion);
  if (version != kDefaultRegistryVersion) return version;
  return base::RegReadString(HKEY_CURRENT_USER, key, u"Version", kDefaultRegistryVersion);
}

// Refuses the default text because readers take it to mean that no version is set.
bool MultiInst::SetMainVersion(std::u16string_view version, bool retry, const base::RetrySleeper& sleeper) const {
  if (version.empty() || version == kDefaultRegistryVersion) return false;
  const std::u16string key = GetComponentKey(kComponentOther);
  const std::u16string wanted(version);
  auto write_and_verify = [&] {
    // The machine-wide value is the one that counts (the installed check
    // reads it), so it is written last: a process killed in between
    // leaves an engine that is not installed yet, never one whose user
    // value is missing. A copy in HKEY_CURRENT_USER alone does not make the
    // version written.
    if (!base::RegWriteString(HKEY_CURRENT_USER, key, u"Version", wanted)) return false;
    // Runs in every attempt, so even a call without `retry` waits half a second.
    sleeper(std::chrono::milliseconds(500));
    // The empty default cannot pass for a match, as an empty version was refused above.
    return base::RegWriteString(HKEY_LOCAL_MACHINE, key, u"Version", wanted) &&
           base::RegReadString(HKEY_LOCAL_MACHINE, key, u"Version", u"") == wanted;
  };
  return base::Retry(write_and_verify, retry ? 3 : 1, 500, sleeper);
}

int32_t MultiInst::GetChannelId() const {
  const uint64_t id = base::RegReadQword(HKEY_LOCAL_MACHINE, GetComponentKey(kComponentOther), u"ChannelId",
                                         static_cast<uint64_t>(kDefaultChannelId));
  // Keeps the low 32 bits: a stored 0xFFFFFFFF comes out as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(id));
}

// Either hive can switch it on, so a 0 for the user does not override a 1 for the machine.
bool MultiInst::IsApiDebugMode() const {
  const std::u16string key = GetComponentKey(kComponentOther);
  return base::RegReadQword(HKEY_CURRENT_USER, key, u"api_debug_mode", 0) == 1 ||
         base::RegReadQword(HKEY_LOCAL_MACHINE, key, u"api_debug_mode", 0) == 1;
}

bool MultiInst::SetExperimentId(std::string_view experiment_id) const {
  return base::RegWriteString(HKEY_LOCAL_MACHINE, GetComponentKey(kComponentOther), u"ExperimentId",
                              base::Utf8ToWide(experiment_id));
}

// Not const, because GetComponentVersion may store the box version.
bool MultiInst::IsClientComplete() {
  if (GetComponentVersion(kComponentClient) == kDefaultRegistryVersion) return false;
  const std::u16string bin = GetComponentBinPath(kComponentClient, false);
  for (const char16_t* name : {u"NuvarelStore.exe", u"Nuvarel.exe"}) {
    if (!Present(bin + u"\\" + name)) return false;
  }
  return true;
}

int32_t MultiInst::GetImageFileState() const {
  const std::u16string root = GetComponentRootPath(kComponentImage, false);
  bool any = false;
  for (const char16_t* name : {u"data.vhd", u"system.vhd", u"data.vdi", u"system.vdi"}) {
    if (Present(JoinPath(root, name))) {
      any = true;
      break;
    }
  }
  if (!any) return -1;
  // With only .vdi images this is 0, which still differs from -1 for no image; both .vhd files
  // give 3.
  return (Present(JoinPath(root, u"data.vhd")) ? 2 : 0) + (Present(JoinPath(root, u"system.vhd")) ? 1 : 0);
}

int32_t GetClientType() {
  const std::u16string key = ProductKey();
  const uint64_t user = base::RegReadQword(HKEY_CURRENT_USER, key, u"ClientType", kAllOnes);
  // Only the low half is compared, so a stored 32-bit -1 counts as unset like a missing value.
  // With neither hive set the result is -1.
  if (static_cast<uint32_t>(user) != kLow32AllOnes) return static_cast<int32_t>(static_cast<uint32_t>(user));
  const uint64_t machine = base::RegReadQword(HKEY_LOCAL_MACHINE, key, u"ClientType", kAllOnes);
  return static_cast<int32_t>(static_cast<uint32_t>(machine));
}

bool SetClientType(int32_t client_type) {
  const std::u16string key = ProductKey();
  // Sign extension turns -1 into all ones, the same pattern that marks a missing value.
  const uint64_t value = static_cast<uint64_t>(static_cast<int64_t>(client_type));
  // A failure here leaves the user value untouched.
  if (!base::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"ClientType", value)) return false;
  return base::RegWriteQword(HKEY_CURRENT_USER, key, u"ClientType", value);
}

bool IsFarselDebugEnabled() {
  return base::RegReadQword(HKEY_LOCAL_MACHINE, ProductKey(), u"DEV_enable_farsel_debug", 0) == 1;
}

std::string GetMsSdkDownRet() {
  return base::WideToUtf8(
      base::RegReadString(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetEnvKey(), u"MsSdkDownRet", u""));
}

std::string GetEnvValue(std::u16string_view name) {
  const std::u16string key = MultiInst::GetInstance().GetEnvKey();
  std::u16string value = base::RegReadString(HKEY_LOCAL_MACHINE, key, name, kEnvDefault);
  // Empty counts as missing in both hives, so an empty result means no usable value.
  if (value.empty() || value == kEnvDefault) {
    value = base::RegReadString(HKEY_CURRENT_USER, key, name, kEnvDefault);
    if (value.empty() || value == kEnvDefault) return {};
  }
  return base::WideToUtf8(value);
}

// An unknown kind and an unset value both give an empty text.
std::string GetStoredOaid(int32_t kind) {
  switch (kind) {
    case 1:
      return GetEnvValue(u"VWiDioa");
    case 2:
      return GetEnvValue(u"VPoDioa");
    case 3:
      return GetEnvValue(u"VMoDioa");
    case 4:
      return GetEnvValue(u"VOPoDioa");
    default:
      return {};
  }
}

// Kept per user under the client's key; 0 when nothing is stored.
uint64_t GetAppStoreLaunchTime() {
  return base::RegReadQword(HKEY_CURRENT_USER, MultiInst::GetInstance().GetComponentKey(kComponentClient),
                            u"AppStoreLaunchTime", 0);
}
