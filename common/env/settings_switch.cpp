/*
 * Reads and writes the store client's switches as REG_QWORD values under the store settings key.
 * Each getter takes its fallback from a default table, hands it to the registry read and keeps the
 * low 32 bits of the result. The tables are function-local statics, so they are built on first
 * use, whichever initialiser asks for them first.
 */
#include "common/env/settings_switch.h"

#include "common/base/registry.h"
#include "common/env/mark_flag.h"
#include "common/env/multi_inst.h"

namespace base {
namespace {

// Built during static initialisation, so they exist before the program runs.
[[maybe_unused]] const bool kDefaultTablesBuilt = (ClientSettingsDefaults(), AutoStartDefaults(), true);

// Cuts to 32 bits before the change to signed, so 0xFFFFFFFF reads as -1 and 2^32 + 1 as 1.
int32_t LowBits(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value & 0xFFFFFFFFu)); }

}  // namespace

const SwitchDefaults& ClientSettingsDefaults() {
  static const SwitchDefaults table = {
      {"NuvarelUpgradeOption", 1},
      {"NotificationOption", 1},
      {"AppStoreCloseOption", 0},
      {"BossKey", 0},
      {"AiHotKeyOption", 1},
      {"AiDocSeekerHotKeyOption", 0},
      {"BossKeyHideTaskbarTray", 0},
      {"CreateAppShortcut", 1},
      {"AutoSilentUpdate", 1},
      {"AppNotification", 1},
      {"DefaultReplaceLocalApk", 1},
      {"PreDownloadSwitch", 1},
      {"PermanentlyQuitAiAssistant", 0},
      {"EnableOpenVfsOnMarketStart", 0},
      {"AiDocSeekerEnableAiSearch", 0},
      {"InstalledPkgAutoClearSwitch", 1},
  };
  return table;
}

const SwitchDefaults& AutoStartDefaults() {
  static const SwitchDefaults table = {
      {"AppStoreAutoStartSwitch", 1},
      {"NuvarelAutoStartSwitch", 1},
  };
  return table;
}

int32_t GetAppStoreAutoStartSwitch() {
  // The at call throws when the name has no row, so the table must keep this one.
  const auto fallback = static_cast<uint64_t>(AutoStartDefaults().at("AppStoreAutoStartSwitch"));
  return LowBits(RegReadQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetStoreSettingsKey(),
                              u"AppStoreAutoStartSwitch", fallback));
}

bool SetAppStoreAutoStartSwitch(int32_t on) {
  MarkFlag mark(u"bugfix.switch.autostart.mark");
  // The result of Set is not used: the switch is written even when the mark could not be.
  if (!mark.Get()) mark.Set();
  return RegWriteQword(HKEY_LOCAL_MACHINE, MultiInst::GetInstance().GetStoreSettingsKey(), u"AppStoreAutoStartSwitch",
                       on == 1 ? 1 : 0);
}

int32_t GetPreDownloadSwitch() {
  const auto fallback = static_cast<uint64_t>(ClientSettingsDefaults().at("PreDownloadSwitch"));
  return LowBits(
      RegReadQword(HKEY_CURRENT_USER, MultiInst::GetInstance().GetStoreSettingsKey(), u"PreDownloadSwitch", fallback));
}

}  // namespace base
