// The process's security context in the Windows model: elevation,
// privileges, and the access rule of the layer's named objects.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::security {

// An elevated process is one with effective uid 0 (started through sudo or
// pkexec). machine.json "elevated": true|false pins the answer for tests.
bool IsElevated();

// Windows privilege names (case ignored) and the Linux capability that
// stands for each: SeDebugPrivilege CAP_SYS_PTRACE, SeShutdownPrivilege
// CAP_SYS_BOOT, SeBackupPrivilege CAP_DAC_READ_SEARCH, SeRestorePrivilege
// CAP_DAC_OVERRIDE, SeTakeOwnershipPrivilege CAP_FOWNER, SeLoadDriverPrivilege
// CAP_SYS_MODULE, SeSystemtimePrivilege CAP_SYS_TIME,
// SeIncreaseBasePriorityPrivilege CAP_SYS_NICE, SeSecurityPrivilege
// CAP_AUDIT_CONTROL; SeChangeNotifyPrivilege is held by everyone and stands
// for none (-1). nullopt for a name the system does not know.
std::optional<int> PrivilegeCapability(std::u16string_view name);

// Raises (enable) or lowers the privilege's capability in the effective set.
// False for an unknown name or when the kernel refuses the change. As on
// Windows, enabling a privilege the process does not hold changes nothing
// and is no failure. Linux keeps capabilities per thread: the change applies
// to the calling thread (and threads it starts afterwards).
bool AdjustPrivilege(std::u16string_view name, bool enable);
// Whether the privilege's capability is in the calling thread's effective
// set (a privilege without capability is always enabled).
bool PrivilegeEnabled(std::u16string_view name);

// Who may open a named object of the layer (mutex lock files, IPC sockets):
// its owner and root, nobody else. The owner is the session's login user, so
// an elevated run and the user's own processes share the objects, as the
// Global namespace does on Windows, while other users of the machine are
// kept out. The folders that hold them stay root's in a run as root
// (KeepsFoldersForLoginUser).
struct ObjectSecurity {
  uid_t owner = 0;
  mode_t file_mode = 0600;
  mode_t folder_mode = 0700;
};
ObjectSecurity SessionObjectSecurity();
// Applies the rule to an object the caller created (a file or folder opened
// as fd): its mode, and its owner when running as root. False on failure.
bool ApplyObjectSecurity(int fd, const ObjectSecurity& security);

// Whether this process keeps root for a login user other than root (an
// elevated run in a root only root may change). Its folders of named objects
// then stay root's (kRootsFolderMode): the user's programs reach by name
// what was made for them, but add, replace and remove nothing there that
// root's runs open later. Only the user's own namespace (Local-<uid>) is
// made the user's.
bool KeepsFoldersForLoginUser();
// The mode of such a folder of root's: the user's programs open it to walk
// below it (a folder opened for reading needs read permission), and its
// entries keep others out by their own modes (0600).
inline constexpr mode_t kRootsFolderMode = 0755;
// Makes the folder open as `fd` root's alone again (owner and group root,
// kRootsFolderMode, no ACL) when it is not, with one line (the taken-back
// notice) naming `shown`: an earlier run handed it to its login user. What
// the user left in it that is not a folder is removed without being
// followed (a socket would get root's messages, a lock file would hold root's
// runs); a folder stays, to be taken back when it is opened. In a run
// that keeps its folders for a login user, a folder of root's gets
// kRootsFolderMode too. False when it could not be changed.
bool TakeBack(int fd, const std::string& shown);

// Where TakeBack's line goes: standard error, unless a program that logs
// sets its own (as it sets the file layer's set-aside notice). Returns the
// previous one; null restores the default.
using TakenBackNotice = void (*)(const std::string& line);
TakenBackNotice SetTakenBackNotice(TakenBackNotice notice);

}  // namespace platform::security
