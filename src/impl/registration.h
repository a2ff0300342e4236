// Registration of the installed engine with the system: the entry in the list
// of installed programs, the URL protocol through which the client's launcher
// receives nuvarel:// commands, and the association of .apk files with the
// launcher. Plain functions over the registry; none keeps state, logs or
// throws. Every write of an operation is attempted even after an earlier one
// failed. The desktop and start-menu links are in shortcut.h.
//
// Callers: the install stage (uninstall entry and URL protocol), the repair
// of an incomplete engine (all three).
#pragma once

#include <string>
#include <string_view>

#include "common/base/registry.h"

// The association's program id and the value of the product key (in the
// same hive as the association) that keeps the user's earlier .apk program
// id when ours replaces it, so that an uninstall can put it back.
inline constexpr std::u16string_view kApkProgId = u"Nuvarel.apk";
inline constexpr std::u16string_view kPreviousApkProgIdValue = u"PreviousApkProgId";

// Client root folder \ NuvarelLauncher.exe and \ Uninstall.exe.
std::u16string GetLauncherPath();
std::u16string GetUninstallerPath();

// The uninstall entry ("Nuvarel-ms" with the long display name when the
// engine is the target, else "Nuvarel") and then the URL protocol
// "Nuvarel", each attempted. True when every value was written.
[[nodiscard]] bool RegisterUninstallInfo(std::u16string_view version, bool engine_target);

// Six writes under HKEY_CLASSES_ROOT\<scheme>: description, "URL Protocol"
// (the program's path), DefaultIcon (path + ",1"), the keys shell and
// shell\open, and shell\open\command ("program" "%1"). True when all six
// succeeded.
[[nodiscard]] bool RegisterUrlProtocol(std::u16string_view scheme, std::u16string_view description,
                                       std::u16string_view program);

// The .apk association in HKEY_CURRENT_USER, then HKEY_LOCAL_MACHINE: the
// program id, its icon and two verbs with the open command. Only for client
// types 0 and 2 (false without a write otherwise). Sends the
// association-changed notice when a program id was replaced. True when
// every write succeeded.
[[nodiscard]] bool RegisterApkAssociation();

// The launcher's path in double quotes, then --from "13" --launch-proc-name
// "NuvarelStore.exe" --local-install "%1" and a trailing blank.
std::u16string BuildApkOpenCommand();
// Client root folder \ apk.ico.
std::u16string GetApkIconPath();

// Makes prog_id the default value of Software\Classes\.apk in the hive.
// Nothing is written when it already is (changed left alone). Otherwise an
// earlier program id is first kept as kPreviousApkProgIdValue (when that
// fails nothing is replaced and the answer is false), then the value is
// written and changed set, whether the write succeeds or not.
[[nodiscard]] bool SetApkProgId(base::RegRoot hive, std::u16string_view prog_id, bool& changed);
