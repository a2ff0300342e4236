#include "platform/elevated_env.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/root.h"

extern char** environ;

namespace platform::elevated_env {
namespace {

// The variables whose value names where a library loads code from, or
// which code it loads: the dynamic loader's, GTK's (modules, input
// methods, its own folders, the inspector), GIO's module folders,
// gdk-pixbuf's loader list and folder, GSettings' back end, the
// accessibility bus, Xlib's locale modules, Mesa's and libglvnd's drivers,
// OpenSSL's configuration (which loads engines and providers) and their
// folders, glibc's iconv modules.
constexpr std::string_view kCodePrefixes[] = {
    "LD_",        "GTK_",   "GTK3_MODULES", "GIO_",   "GDK_PIXBUF_", "GSETTINGS_", "AT_SPI_",
    "XLOCALEDIR", "LIBGL_", "MESA_",        "__GLX_", "__EGL_",      "OPENSSL_",   "GCONV_PATH",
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
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t equals = entry.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, equals);
    const std::string_view value = entry.substr(equals + 1);
    const bool passed = (IsLocaleVariable(name) && IsHarmlessLocale(name, value)) || name == "DISPLAY" ||
                        name == "XAUTHORITY" || ((name == "SUDO_UID" || name == "PKEXEC_UID") && IsNumber(value)) ||
                        name.starts_with("NUVAREL_");
    if (passed) env.emplace_back(entry);
    if (name == "NUVAREL_ROOT") has_root = true;
  }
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

void KeepUsersCodeOut() {
  if (::geteuid() != 0) return;
  // Collected first: unsetenv moves the entries after the one it removes.
  std::vector<std::string> drop;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (LoadsCode(name)) drop.emplace_back(name);
  }
  for (const std::string& name : drop) ::unsetenv(name.c_str());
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
