// What an elevated process (euid 0) takes from its environment, and what it
// gives its children. A run that keeps root works as root, but its
// environment, its display and its login user's files are the login
// user's: nothing there may name code that root loads, a configuration or
// place that root reads or writes, or a program that root starts. So the
// process drops those variables at its first function, its children get a
// fixed environment of root's own, and a program it looks up is looked up
// in the system's folders only. A run that becomes its root's user builds
// the user's environment afresh.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access/who_may_change.h"

namespace platform::elevated_env {

// The search path of root's children, and of programs an elevated process
// looks up: the system's folders, which only root may change.
inline constexpr char kSystemPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A session bus address where nobody listens. A child that is given none
// would ask the display for one (D-Bus's autolaunch), and a bus address may
// name a program to start (unixexec).
inline constexpr char kNoSessionBus[] = "unix:path=/nonexistent/nuvarel-no-session-bus";

// An account as the kernel checks it, with what a program started for it
// expects of its environment.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
  std::string shell;  // the login shell; /bin/sh when the account names none
};

// The account of `uid` from the account database; nullopt when it has none.
std::optional<Account> AccountOf(uid_t uid);

// The whole environment of a child of an elevated process: PATH=kSystemPath;
// root's HOME (/root), USER and LOGNAME; the locale variables
// whose values name a locale and no path; DISPLAY and XAUTHORITY, so that a
// program with a window can show it; SUDO_UID and PKEXEC_UID when they are
// numbers and every product setting (NUVAREL_*), so that a newer installer
// works for the same user in the same root (NUVAREL_ROOT is set to this
// run's root when the environment has none); no accessibility bridge
// (NO_AT_BRIDGE=1: its bus is named by the display) and no session bus
// (kNoSessionBus). Nothing else: no XDG_*, no bus of the user's session, no
// GTK_*, no LD_*, no TMPDIR.
std::vector<std::string> ChildEnvironment();

// The whole environment of the process and of every program it starts once
// an elevated run has become `user`, built as sudo builds one for a user
// and not from what root's environment carried: the account's HOME, USER,
// LOGNAME and SHELL, PATH=kSystemPath, TERM, the locale variables whose
// values name a locale and no path, the display (DISPLAY, a WAYLAND_DISPLAY
// that names no path, the desktop's and session's names, which the
// desktop's opener asks) with an XAUTHORITY, runtime folder
// (XDG_RUNTIME_DIR, else /run/user/<uid>) and session bus only when they
// are the user's own, and every product setting (NUVAREL_*). Read from
// this process's environment.
std::vector<std::string> UserEnvironment(const Account& user);

// Whether an elevated process must not take NAME=VALUE of the environment
// it was given (`value` ends with a NUL): a variable through which a
// library it loads would load code or read its configuration from a place
// it names (the dynamic loader's LD_*, GTK's GTK_*, GIO's module folders,
// gdk-pixbuf's loader list, GSettings' back end, the accessibility bus
// address, Xlib's locale modules, Mesa's and libglvnd's drivers, OpenSSL's
// configuration, engines, providers and certificate places, curl's CA
// bundle, fontconfig's configuration, glibc's iconv modules), a base folder
// of the XDG kind (XDG_*_HOME, XDG_*_DIRS: where a library reads its
// settings or writes its data) unless it is an XDG_*_HOME naming a folder
// of root's alone, it and the way to it (access::JudgePath for root), and
// a runtime folder (XDG_RUNTIME_DIR) that is not a folder of root's alone by
// the same rule.
// Fit to run before anything of the process has started: no allocation.
bool NotRootsOwn(std::string_view name, const char* value);

// Whose session a process as root serves: root's own (no login user known,
// or root), or another user's: the kernel's login uid
// (/proc/self/loginuid), SUDO_UID or PKEXEC_UID names a user other than
// root, whose environment (sudo -E, su, pkexec) the process may carry.
enum class Session { kRootsOwn, kAnotherUsers };

// The session of this process, with SUDO_UID and PKEXEC_UID read from
// `envp` (a NULL-ended array of NAME=value). No allocation.
Session SessionOf(char** envp);

// The environment an elevated process gives itself before anything else of
// it runs, linked into every program as the first function of its
// start-up (roots_own_start.cpp), in `envp` in place; nothing for a process
// that is not elevated. Serving another user, it keeps only the allow list
// (elevated_env.cpp kAllowed: the display and its authority, the terminal,
// the locale's names, NUVAREL_*, the login user's uid) and root's own HOME,
// USER, LOGNAME, PATH (kSystemPath) and XDG_*_HOME below root's home, all
// from the account database, in place of the given ones; every other entry
// is blanked where it stood, so that the kernel (/proc/<pid>/environ)
// shows it no more either. In root's own session it drops what NotRootsOwn
// names and sets HOME to root's home.
void TakeRootsOwnStart(char** envp);
// The same for the session given.
void TakeRootsOwnStart(char** envp, Session session);

// For an elevated process (euid 0; nothing otherwise): applies the rule of
// TakeRootsOwnStart to its own environment (the allow list when it serves
// another user, else what NotRootsOwn names), sets root's own values, and
// sets what keeps the display from naming code to load: no
// accessibility bridge (NO_AT_BRIDGE=1), no OpenGL in GDK (GDK_GL=disable:
// the drivers are chosen by the display and the environment), GSettings in
// memory (GSETTINGS_BACKEND=memory: dconf would write into the user's
// runtime folder); serving another user, no session bus either
// (kNoSessionBus: the user's bus is no place of root's). Call it before any
// thread where possible: setenv may move the environment under another
// thread's getenv. A second call changes nothing.
void KeepUsersCodeOut();

// The first of the system's folders (kSystemPath) that holds an executable
// `name`; nullopt when none does.
std::optional<std::filesystem::path> SystemProgram(std::string_view name);

}  // namespace platform::elevated_env
