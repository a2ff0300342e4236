#include "platform/elevated/elevated_env.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/machine/root_dir.h"

extern char** environ;

namespace platform::elevated_env {
namespace {

// The variables whose value names where a library loads code or reads its
// configuration from, or which code it loads: the dynamic loader's, GTK's
// (modules, input methods, its own folders, the inspector), GIO's module
// folders, gdk-pixbuf's loader list and folder, GSettings' back end, the
// accessibility bus, Xlib's locale modules, Mesa's and libglvnd's drivers,
// OpenSSL's configuration (which loads engines and providers), their
// folders and its certificate places, curl's CA bundle, fontconfig's
// configuration and cache, glibc's iconv modules.
constexpr std::string_view kCodePrefixes[] = {
    "LD_",    "GTK_",   "GTK3_MODULES", "GIO_",     "GDK_PIXBUF_",    "GSETTINGS_",  "AT_SPI_",    "XLOCALEDIR",
    "LIBGL_", "MESA_",  "__GLX_",       "__EGL_",   "OPENSSL_",       "SSL_CERT_",   "CURL_CA_BUNDLE",
    "FONTCONFIG_", "GCONV_PATH",
};

// What the display would otherwise decide: the accessibility bus (its root
// window names the address, which may be a program to start) and the OpenGL
// drivers; and GSettings' dconf, which writes into the user's runtime
// folder.
constexpr std::pair<const char*, const char*> kFixed[] = {
    {"NO_AT_BRIDGE", "1"},
    {"GDK_GL", "disable"},
    {"GSETTINGS_BACKEND", "memory"},
};

bool LoadsCode(std::string_view name) {
  return std::any_of(std::begin(kCodePrefixes), std::end(kCodePrefixes),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// XDG_CONFIG_HOME, XDG_DATA_DIRS, ...: where the libraries read settings and
// write data.
bool IsXdgBaseFolder(std::string_view name) {
  return name.starts_with("XDG_") && (name.ends_with("_HOME") || name.ends_with("_DIRS"));
}

// An entry `uid` owns at `path`, of `kind`, which nobody else may change,
// nor the way to it: a runtime folder, a session bus, an X authority file
// of the user's own.
bool UsersOwn(const char* path, uid_t uid, access::Kind kind) {
  const access::Answer answer = access::JudgePath(path, uid, kind);
  return answer && answer.owner == uid;
}

// Root's home from the account database; "/root" when it has none.
const char* RootsHome() {
  static char home[4096] = "/root";
  static bool looked_up = false;
  if (looked_up) return home;
  looked_up = true;
  char buf[16384];
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(0, &pw, buf, sizeof buf, &found) == 0 && found && pw.pw_dir && pw.pw_dir[0] == '/' &&
      std::strlen(pw.pw_dir) < sizeof home) {
    std::strcpy(home, pw.pw_dir);
  }
  return home;
}

bool IsLocaleVariable(std::string_view name) { return name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_"); }

// A locale name ("de_DE.UTF-8", "sr_RS@latin"; LANGUAGE a list of them
// joined by ':'): no path, so glibc and gettext look only in the system's
// locale folders.
bool IsHarmlessLocale(std::string_view name, std::string_view value) {
  if (value.size() > 256 || value.starts_with('.')) return false;
  return std::all_of(value.begin(), value.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-' || c == '@' || (c == ':' && name == "LANGUAGE");
  });
}

bool IsNumber(std::string_view value) {
  return !value.empty() && value.size() < 11 &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Calls f(entry, name, value) for each NAME=value of the process's
// environment; `value` ends with the entry's NUL.
template <typename F>
void ForEachVariable(F f) {
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t equals = entry.find('=');
    if (equals != std::string_view::npos) f(entry, entry.substr(0, equals), entry.substr(equals + 1));
  }
}

// In a sanitized build (the tests'), whose children are sanitized programs
// of ours, the sanitizers' settings go on to the user's run and its
// children; no build that ships reads them.
bool SanitizerSetting(std::string_view name) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return name == "ASAN_OPTIONS" || name == "LSAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "TSAN_OPTIONS";
#else
  static_cast<void>(name);
  return false;
#endif
}

}  // namespace

std::optional<Account> AccountOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || !pw.pw_name) {
    return std::nullopt;
  }
  Account account;
  account.uid = uid;
  account.gid = pw.pw_gid;
  account.name = pw.pw_name;
  account.home = pw.pw_dir && *pw.pw_dir ? pw.pw_dir : "/";
  account.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  int count = 32;
  for (int attempt = 0; attempt < 4; ++attempt) {
    account.groups.assign(static_cast<size_t>(count), 0);
    int n = count;
    if (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &n) >= 0) {
      account.groups.resize(static_cast<size_t>(n));
      break;
    }
    count = std::max(n, count * 2);
    account.groups.clear();
  }
  if (std::find(account.groups.begin(), account.groups.end(), account.gid) == account.groups.end()) {
    account.groups.push_back(account.gid);
  }
  return account;
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + kSystemPath);
  // Fixed, not looked up: the account database may load its modules, and a
  // child may be started while another thread holds the loader's lock.
  env.emplace_back("HOME=/root");
  env.emplace_back("USER=root");
  env.emplace_back("LOGNAME=root");
  bool has_root = false;
  ForEachVariable([&](std::string_view entry, std::string_view name, std::string_view value) {
    const bool passed = (IsLocaleVariable(name) && IsHarmlessLocale(name, value)) || name == "DISPLAY" ||
                        name == "XAUTHORITY" || ((name == "SUDO_UID" || name == "PKEXEC_UID") && IsNumber(value)) ||
                        name.starts_with("NUVAREL_");
    if (passed) env.emplace_back(entry);
    if (name == "NUVAREL_ROOT") has_root = true;
  });
  // A child finds the root this run works in, whatever it would make of
  // its own environment.
  if (!has_root) {
    if (const std::filesystem::path root = root::RootDir(); root.is_absolute()) {
      env.push_back("NUVAREL_ROOT=" + root.string());
    }
  }
  env.emplace_back("NO_AT_BRIDGE=1");
  env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus);
  return env;
}

std::vector<std::string> UserEnvironment(const Account& user) {
  std::vector<std::string> env = {
      std::string("PATH=") + kSystemPath, "HOME=" + user.home,   "USER=" + user.name,
      "LOGNAME=" + user.name,            "SHELL=" + user.shell,
  };
  std::string runtime, bus, xauthority;
  ForEachVariable([&](std::string_view entry, std::string_view name, std::string_view value) {
    const bool passed = (IsLocaleVariable(name) && IsHarmlessLocale(name, value)) || name == "DISPLAY" ||
                        name == "TERM" || (name == "WAYLAND_DISPLAY" && value.find('/') == std::string_view::npos) ||
                        name == "XDG_SESSION_TYPE" || name == "XDG_CURRENT_DESKTOP" || name == "XDG_SESSION_DESKTOP" ||
                        name.starts_with("NUVAREL_");
    if (passed || SanitizerSetting(name)) env.emplace_back(entry);
    if (name == "XDG_RUNTIME_DIR") runtime = value;
    if (name == "DBUS_SESSION_BUS_ADDRESS") bus = value;
    if (name == "XAUTHORITY") xauthority = value;
  });
  const auto users = [&](const std::string& path, access::Kind kind) { return UsersOwn(path.c_str(), user.uid, kind); };
  if (users(xauthority, access::Kind::kFile)) env.push_back("XAUTHORITY=" + xauthority);
  if (!users(runtime, access::Kind::kFolder)) runtime = "/run/user/" + std::to_string(user.uid);
  if (users(runtime, access::Kind::kFolder)) {
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    // The session bus given when it is a socket of the user's, else the
    // one in the user's runtime folder.
    constexpr std::string_view kPath = "unix:path=";
    std::string socket = bus.starts_with(kPath) ? bus.substr(kPath.size(), bus.find_first_of(",;") - kPath.size()) : "";
    if (!users(socket, access::Kind::kSocket)) socket = runtime + "/bus";
    if (users(socket, access::Kind::kSocket)) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + socket);
  }
  return env;
}

bool NotRootsOwn(std::string_view name, const char* value) {
  if (LoadsCode(name)) return true;
  // A base folder of the XDG kind stays only where it names a folder of
  // root's alone (root's own setting); the search lists always go.
  if (IsXdgBaseFolder(name)) return name.ends_with("_DIRS") || !access::JudgePath(value, 0, access::Kind::kFolder);
  // Root's runtime folder by the same rule: a library keeps its locks and
  // sockets there.
  return name == "XDG_RUNTIME_DIR" && !access::JudgePath(value, 0, access::Kind::kFolder);
}

void TakeRootsOwnStart(char** envp) {
  if (::geteuid() != 0 || envp == nullptr) return;
  static char home[4096 + 8];
  char** kept = envp;
  for (char** e = envp; *e; ++e) {
    const char* equals = std::strchr(*e, '=');
    if (equals == nullptr) continue;
    const std::string_view name(*e, static_cast<size_t>(equals - *e));
    if (NotRootsOwn(name, equals + 1)) continue;
    if (name == "HOME") {
      std::strcpy(home, "HOME=");
      std::strcat(home, RootsHome());
      *e = home;
    }
    *kept++ = *e;
  }
  *kept = nullptr;
}

void KeepUsersCodeOut() {
  if (::geteuid() != 0) return;
  // Collected first: unsetenv moves the entries after the one it removes.
  // A fixed setting that already holds its value stays: dropping it to set
  // it again would move the environment at every call.
  const auto fixed = [](std::string_view name, std::string_view value) {
    return std::any_of(std::begin(kFixed), std::end(kFixed),
                       [&](const auto& f) { return name == f.first && value == f.second; });
  };
  std::vector<std::string> drop;
  ForEachVariable([&](std::string_view, std::string_view name, std::string_view value) {
    if (NotRootsOwn(name, value.data()) && !fixed(name, value)) drop.emplace_back(name);
  });
  for (const std::string& name : drop) ::unsetenv(name.c_str());
  if (const char* home = std::getenv("HOME"); home && std::strcmp(home, RootsHome()) != 0) {
    ::setenv("HOME", RootsHome(), 1);
  }
  for (const auto& [name, value] : kFixed) {
    const char* now = std::getenv(name);
    if (now == nullptr || std::strcmp(now, value) != 0) ::setenv(name, value, 1);
  }
}

std::optional<std::filesystem::path> SystemProgram(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view dirs = kSystemPath;
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace platform::elevated_env
