/*
 * Builds one registry key path from a fixed prefix and the entry name, stores five strings under
 * it and folds the five results into one.
 */
#include "common/base/uninstall_entry.h"

#include <string>

#include "common/base/registry.h"

namespace base {

bool WriteUninstallEntry(std::u16string_view key_name, std::u16string_view uninstall_command,
                         std::u16string_view display_icon, std::u16string_view display_name,
                         std::u16string_view display_version, std::u16string_view publisher) {
  std::u16string key(kUninstallKeyPrefix);
  key.append(key_name);
  bool ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayIcon", display_icon);
  // The write stands left of && so that it still runs once ok is false.
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayName", display_name) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"DisplayVersion", display_version) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"Publisher", publisher) && ok;
  ok = RegWriteString(HKEY_LOCAL_MACHINE, key, u"UninstallString", uninstall_command) && ok;
  return ok;
}

}  // namespace base
