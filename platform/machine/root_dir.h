// Where the root is, and the login user whose it is. The root is the folder
// that holds everything machine-wide of the emulated Windows machine:
// drives, registry hives, kernel namespaces, machine.json.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace platform::root {

// NUVAREL_ROOT when set; else $XDG_DATA_HOME/nuvarel (~/.local/share/nuvarel)
// of the login user. An elevated run (euid 0 through sudo or pkexec) resolves
// the user it was started for, so it shares that user's root.
std::filesystem::path RootDir();
// Empty when the root is named by an absolute path; otherwise one line saying
// why it cannot be used: a relative NUVAREL_ROOT would put the root below
// whatever folder the program was started in, a different one for each
// program.
std::string RootNameProblem();

// The user the emulated session belongs to: the login uid of the process
// (/proc/self/loginuid), else SUDO_UID, else PKEXEC_UID, else the real uid.
uid_t LoginUid();
// The same when the process knows whose session it runs in: the real uid of
// a run that is not elevated, else one of those three sources; nullopt for
// an elevated run that has none of them (a service, a container, a root
// shell), where LoginUid falls back to root itself.
std::optional<uid_t> KnownLoginUid();
// That user's name (falls back to "user<uid>" when the account has none).
std::string LoginUserName();
// That user's home folder from the account database, else $HOME, else /tmp.
std::filesystem::path LoginHomeDir();

}  // namespace platform::root
