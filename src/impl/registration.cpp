/*
 * Builds the client's file paths and command lines and writes them to the registry.
 * RegisterUninstallInfo also registers the URL protocol. RegisterApkAssociation lets SetApkProgId
 * claim the extension in each hive, then writes the icon and the verbs, and notifies the shell
 * last. Write results are gathered in a bool, so one failure makes the answer false without
 * stopping the writes after it.
 */
#include "src/impl/registration.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <map>
#include <string>

#include "common/base/cmd_util.h"
#include "common/base/uninstall_entry.h"
#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/env/product_values.h"
#include "platform/desktop/shell.h"
#include "platform/files/winpath.h"

namespace {

// Relative to a hive: the same path serves the user and the machine. The last part of
// kApkProgIdKey must equal kApkProgId, because the default value of .apk names that key.
constexpr std::u16string_view kApkExtensionKey = u"Software\\Classes\\.apk";
constexpr std::u16string_view kApkProgIdKey = u"Software\\Classes\\Nuvarel.apk";
// The second verb has no display text: the shell shows the key's name
// ("open with" the product) in the context menu of .apk files.
constexpr std::u16string_view kApkOpenWithVerb = u"使用岚舟拾贝匣打开";
constexpr std::u16string_view kPublisher = u"岚舟科技(澄湾)有限公司";

std::u16string ClientRootPath() { return MultiInst::GetInstance().GetComponentRootPath(kComponentClient, false); }

std::u16string Quoted(std::u16string_view path) { return u"\"" + std::u16string(path) + u"\""; }

}  // namespace

std::u16string GetLauncherPath() { return platform::winpath::Join(ClientRootPath(), u"NuvarelLauncher.exe"); }

std::u16string GetUninstallerPath() { return platform::winpath::Join(ClientRootPath(), u"Uninstall.exe"); }

std::u16string GetApkIconPath() { return platform::winpath::Join(ClientRootPath(), u"apk.ico"); }

bool RegisterUninstallInfo(std::u16string_view version, bool engine_target) {
  const std::u16string uninstaller = GetUninstallerPath();
  // The number names the entry to remove: 1 goes with Nuvarel-ms, 2 with Nuvarel. For the engine
  // the command ends in --oem-uninstall=0 --uninstall-entry=1.
  const std::u16string command = fmt::format(u"\"{}\" --{}={} --{}={}", uninstaller, u"oem-uninstall", 0,
                                             u"uninstall-entry", engine_target ? 1 : 2);
  const std::u16string_view entry = engine_target ? u"Nuvarel-ms" : u"Nuvarel";
  const std::u16string_view display_name = engine_target ? u"岚舟拾贝匣移动应用引擎" : u"岚舟拾贝匣";
  const bool entry_written = base::WriteUninstallEntry(entry, command, uninstaller, display_name, version, kPublisher);
  // Called before the && below, which would skip the protocol if the entry had failed.
  const bool protocol_written = RegisterUrlProtocol(u"Nuvarel", u"Nuvarel class", GetLauncherPath());
  return entry_written && protocol_written;
}

bool RegisterUrlProtocol(std::u16string_view scheme, std::u16string_view description, std::u16string_view program) {
  const std::u16string key(scheme);
  const std::u16string shell = key + u"\\shell";
  const std::u16string open = shell + u"\\open";
  bool ok = base::RegWriteString(HKEY_CLASSES_ROOT, key, u"", description);
  // The value's presence marks the scheme as a URL protocol.
  ok &= base::RegWriteString(HKEY_CLASSES_ROOT, key, u"URL Protocol", program);
  // The part after the comma is a zero-based icon index, so 1 picks the program's second icon.
  ok &= base::RegWriteString(HKEY_CLASSES_ROOT, key + u"\\DefaultIcon", u"", std::u16string(program) + u",1");
  ok &= base::RegWriteString(HKEY_CLASSES_ROOT, shell, u"", u"");
  ok &= base::RegWriteString(HKEY_CLASSES_ROOT, open, u"", u"");
  // The quotes around %1 keep a URL with blanks in one argument.
  ok &= base::RegWriteString(HKEY_CLASSES_ROOT, open + u"\\command", u"", Quoted(program) + u" \"%1\"");
  return ok;
}

std::u16string BuildApkOpenCommand() {
  // The map sorts by key, so the options come out as from, launch-proc-name, local-install
  // whatever their order here.
  const std::map<std::string, std::string> options = {
      {"from", "13"}, {"launch-proc-name", "NuvarelStore.exe"}, {"local-install", "%1"}};
  // Quoted, as in the URL protocol's command: the install folder may hold
  // blanks, and an unquoted path would make the shell start whatever program
  // its first word names.
  return Quoted(GetLauncherPath()) + u" " + base::BuildCommandLine(options);
}

bool SetApkProgId(base::RegRoot hive, std::u16string_view prog_id, bool& changed) {
  const std::u16string current = base::RegReadString(hive, kApkExtensionKey, u"", u"DEFAULT_VALUE");
  if (current == prog_id) return true;
  // A missing or empty value is not worth keeping. On a later run the check above returns first,
  // so our own id does not overwrite the kept one.
  if (current != u"DEFAULT_VALUE" && !current.empty()) {
    const std::u16string product_key = MultiInst::GetInstance().GetComponentKey(kComponentOther);
    if (!base::RegWriteString(hive, product_key, kPreviousApkProgIdValue, current)) return false;
  }
  changed = true;
  return base::RegWriteString(hive, kApkExtensionKey, u"", prog_id);
}

bool RegisterApkAssociation() {
  const int32_t client_type = GetClientType();
  if (client_type != 0 && client_type != 2) return false;
  bool changed = false;
  // Both calls share one flag, which SetApkProgId sets but does not clear; it must start as false.
  bool ok = SetApkProgId(HKEY_CURRENT_USER, kApkProgId, changed);
  ok &= SetApkProgId(HKEY_LOCAL_MACHINE, kApkProgId, changed);

  const std::u16string prog_key(kApkProgIdKey);
  const std::u16string icon = GetApkIconPath();
  for (const auto hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    ok &= base::RegWriteString(hive, prog_key + u"\\DefaultIcon", u"", icon);
  }
  const std::u16string command = BuildApkOpenCommand();
  // Icon and verbs are written even when .apk was already ours, which renews an outdated launcher
  // path.
  for (const std::u16string_view verb : {std::u16string_view(u"open"), kApkOpenWithVerb}) {
    for (const auto hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      ok &= base::RegWriteString(hive, prog_key + u"\\shell\\" + std::u16string(verb) + u"\\command", u"", command);
    }
  }
  // Sent after the icon and the verbs, so that a shell reading the association again finds them
  // written. Replacing the id in both hives still gives one notice.
  if (changed) platform::shell::NotifyAssociationChanged();
  return ok;
}
