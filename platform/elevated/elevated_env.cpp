#include "platform/elevated/elevated_env.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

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
    "LD_",      "GTK_",       "GTK3_MODULES",   "GIO_",        "GDK_PIXBUF_", "GSETTINGS_",
    "AT_SPI_",  "XLOCALEDIR", "LIBGL_",         "MESA_",       "__GLX_",      "__EGL_",
    "OPENSSL_", "SSL_CERT_",  "CURL_CA_BUNDLE", "FONTCONFIG_", "GCONV_PATH",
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

// Whom a variable on the allow list goes on to, besides the run itself.
enum To : unsigned { kRunOnly = 0, kRootsChildren = 1, kUsersRun = 2 };

// What a value must be to be kept.
enum class Value {
  kAny,     // as given: judged where it is read
  kNoPath,  // a name without '/'
  kLocale,  // a locale's name (IsHarmlessLocale)
  kNumber,  // a uid
  kRoots,   // root's own, which the run sets itself (RootsValue)
  kFixed,   // the run's own fixed setting (kFixed, kNoSessionBus)
};

struct Allowed {
  std::string_view name;  // a prefix when it ends with '_'
  Value value;
  unsigned to;
};

// The allow list of a run as root that serves another login user
// (ServesAnotherUser): it keeps only these, each for the reason on its
// line; every other variable is gone before any library reads one. Its
// children take the rows marked kRootsChildren (ChildEnvironment), a run
// that became its root's user the rows marked kUsersRun (UserEnvironment).
constexpr Allowed kAllowed[] = {
    {"DISPLAY", Value::kAny, kRootsChildren | kUsersRun},      // the display the window shows on
    {"XAUTHORITY", Value::kAny, kRootsChildren},               // the display's authority, for the window
    {"WAYLAND_DISPLAY", Value::kNoPath, kUsersRun},            // the display by name, for the desktop's opener
    {"XDG_SESSION_TYPE", Value::kNoPath, kUsersRun},           // the session's kind, which the opener asks
    {"XDG_CURRENT_DESKTOP", Value::kNoPath, kUsersRun},        // the desktop's name, which the opener asks
    {"XDG_SESSION_DESKTOP", Value::kNoPath, kUsersRun},        // the same, as some desktops name it
    {"TERM", Value::kNoPath, kUsersRun},                       // the terminal a silent run speaks to
    {"LANG", Value::kLocale, kRootsChildren | kUsersRun},      // the locale by name: only the system's folders are read
    {"LANGUAGE", Value::kLocale, kRootsChildren | kUsersRun},  // the messages' languages, by name
    {"LC_", Value::kLocale, kRootsChildren | kUsersRun},       // each part of the locale, by name
    {"NUVAREL_", Value::kAny, kRootsChildren | kUsersRun},  // the product's own settings, each judged where it is read
    {"SUDO_UID", Value::kNumber, kRootsChildren},           // the login user the run and a setup program serve
    {"PKEXEC_UID", Value::kNumber, kRootsChildren},         // the same, under pkexec
    {"HOME", Value::kRoots, kRunOnly},                      // root's home, from the account database
    {"USER", Value::kRoots, kRunOnly},                      // root's name, from the account database
    {"LOGNAME", Value::kRoots, kRunOnly},                   // the same
    {"PATH", Value::kRoots, kRunOnly},                      // the system's folders (kSystemPath)
    {"XDG_CONFIG_HOME", Value::kRoots, kRunOnly},           // root's own, below root's home
    {"XDG_DATA_HOME", Value::kRoots, kRunOnly},             // the same
    {"XDG_CACHE_HOME", Value::kRoots, kRunOnly},            // the same
    {"XDG_STATE_HOME", Value::kRoots, kRunOnly},            // the same
    {"NO_AT_BRIDGE", Value::kFixed, kRunOnly},              // set by the run: no accessibility bridge
    {"GDK_GL", Value::kFixed, kRunOnly},                    // set by the run: no OpenGL drivers
    {"GSETTINGS_BACKEND", Value::kFixed, kRunOnly},         // set by the run: settings in memory
    {"DBUS_SESSION_BUS_ADDRESS", Value::kFixed, kRunOnly},  // set by the run: no session bus (kNoSessionBus)
};

// Root's own base folders, below its home: XDG_*_HOME as their
// base-directory rules default them.
constexpr std::pair<std::string_view, std::string_view> kRootsBaseFolders[] = {
    {"XDG_CONFIG_HOME", "/.config"},
    {"XDG_DATA_HOME", "/.local/share"},
    {"XDG_CACHE_HOME", "/.cache"},
    {"XDG_STATE_HOME", "/.local/state"},
};

const Allowed* RowOf(std::string_view name) {
  for (const Allowed& row : kAllowed) {
    if (row.name.ends_with('_') ? name.starts_with(row.name) : name == row.name) return &row;
  }
  return nullptr;
}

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

// Root's home and name from the account database; "/root" and "root"
// when it has none. Looked up once, without allocating.
struct RootsAccountEntry {
  char home[4096] = "/root";
  char name[256] = "root";
};
const RootsAccountEntry& RootsAccount() {
  static RootsAccountEntry account;
  static bool looked_up = false;
  if (looked_up) return account;
  looked_up = true;
  char buf[16384];
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(0, &pw, buf, sizeof buf, &found) == 0 && found) {
    if (pw.pw_dir && pw.pw_dir[0] == '/' && std::strlen(pw.pw_dir) < sizeof account.home) {
      std::strcpy(account.home, pw.pw_dir);
    }
    if (pw.pw_name && pw.pw_name[0] && std::strlen(pw.pw_name) < sizeof account.name) {
      std::strcpy(account.name, pw.pw_name);
    }
  }
  return account;
}

const char* RootsHome() { return RootsAccount().home; }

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

// The value the run sets itself for a kRoots or kFixed row; nullptr for
// any other. Without allocating: root's folders are made up once.
const char* OwnValue(std::string_view name) {
  if (name == "HOME") return RootsHome();
  if (name == "USER" || name == "LOGNAME") return RootsAccount().name;
  if (name == "PATH") return kSystemPath;
  if (name == "DBUS_SESSION_BUS_ADDRESS") return kNoSessionBus;
  for (const auto& [fixed, value] : kFixed) {
    if (name == fixed) return value;
  }
  static char folders[std::size(kRootsBaseFolders)][sizeof RootsAccountEntry::home + 32];
  for (size_t i = 0; i < std::size(kRootsBaseFolders); ++i) {
    if (name != kRootsBaseFolders[i].first) continue;
    if (folders[i][0] == '\0') {
      std::strcpy(folders[i], RootsHome());
      std::strcat(folders[i], kRootsBaseFolders[i].second.data());
    }
    return folders[i];
  }
  return nullptr;
}

bool ValueFits(const Allowed& row, std::string_view name, std::string_view value) {
  switch (row.value) {
    case Value::kAny:
      return true;
    case Value::kNoPath:
      return value.find('/') == std::string_view::npos;
    case Value::kLocale:
      return IsHarmlessLocale(name, value);
    case Value::kNumber:
      return IsNumber(value);
    case Value::kRoots:
    case Value::kFixed: {
      const char* own = OwnValue(name);
      return own != nullptr && value == own;
    }
  }
  return false;
}

// Whether NAME=value goes on to `to` (a row marked for it, its value fit).
bool PassesTo(std::string_view name, std::string_view value, To to) {
  const Allowed* row = RowOf(name);
  return row != nullptr && (row->to & to) != 0 && ValueFits(*row, name, value);
}

// A uid other than root's in `text` (a decimal number, maybe ending with a
// newline; 4294967295 is the kernel's "no login uid").
bool AnotherUid(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!IsNumber(text)) return false;
  uint64_t uid = 0;
  for (const char c : text) uid = uid * 10 + static_cast<uint64_t>(c - '0');
  return uid != 0 && uid < 4294967295u;
}

// The value of `name` in a NULL-ended array of NAME=value; empty when none.
std::string_view ValueIn(char** envp, std::string_view name) {
  for (char** e = envp; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return {};
}

// Blanks an entry of the environment the process was given, where the
// kernel shows it (/proc/<pid>/environ) and where a library that reads
// that file would find it.
void Blank(char* entry) { std::memset(entry, 0, std::strlen(entry)); }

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
    if (PassesTo(name, value, kRootsChildren)) env.emplace_back(entry);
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
      std::string("PATH=") + kSystemPath,
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "SHELL=" + user.shell,
  };
  std::string runtime, bus, xauthority;
  ForEachVariable([&](std::string_view entry, std::string_view name, std::string_view value) {
    if (PassesTo(name, value, kUsersRun) || SanitizerSetting(name)) env.emplace_back(entry);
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

Session SessionOf(char** envp) {
  // The kernel's login uid, read without allocating.
  char loginuid[24] = {};
  if (const int fd = ::open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC); fd >= 0) {
    const ssize_t n = ::read(fd, loginuid, sizeof loginuid - 1);
    ::close(fd);
    if (n < 0) loginuid[0] = '\0';
  }
  // Any of them: a user's sudo in a session root logged in to is still the
  // user's.
  const bool another =
      AnotherUid(loginuid) || AnotherUid(ValueIn(envp, "SUDO_UID")) || AnotherUid(ValueIn(envp, "PKEXEC_UID"));
  return another ? Session::kAnotherUsers : Session::kRootsOwn;
}

void TakeRootsOwnStart(char** envp) {
  if (::geteuid() != 0 || envp == nullptr) return;
  TakeRootsOwnStart(envp, SessionOf(envp));
}

void TakeRootsOwnStart(char** envp, Session session) {
  if (envp == nullptr) return;
  // Root's own values that do not fit where the given ones stood.
  static char own[std::size(kAllowed)][sizeof RootsAccountEntry::home + 64];
  size_t owned = 0;
  static char home[4096 + 8];
  char** kept = envp;
  for (char** e = envp; *e; ++e) {
    const char* equals = std::strchr(*e, '=');
    if (equals == nullptr) {
      if (session == Session::kAnotherUsers) Blank(*e);
      continue;
    }
    const std::string_view name(*e, static_cast<size_t>(equals - *e));
    if (session == Session::kRootsOwn) {
      if (NotRootsOwn(name, equals + 1)) continue;
      if (name == "HOME") {
        std::strcpy(home, "HOME=");
        std::strcat(home, RootsHome());
        *e = home;
      }
      *kept++ = *e;
      continue;
    }
    const Allowed* row = RowOf(name);
    const std::string_view value(equals + 1);
    if (row == nullptr ? !SanitizerSetting(name) : (row->value != Value::kRoots && !ValueFits(*row, name, value))) {
      Blank(*e);
      continue;
    }
    if (row != nullptr && row->value == Value::kRoots && value != OwnValue(name)) {
      // Root's own value in its place, where the given one stood when it
      // fits (so the kernel shows it), else from a buffer of the run's.
      // The row's name: the given one's bytes are blanked below.
      const std::string_view own_name = row->name;
      const std::string_view value_now(OwnValue(name));
      const size_t length = own_name.size() + 1 + value_now.size();
      char* place = *e;
      if (length > std::strlen(*e)) {
        Blank(*e);
        if (owned == std::size(own) || length >= sizeof own[0]) continue;
        place = own[owned++];
      }
      std::memset(place, 0, std::strlen(place));
      std::memcpy(place, own_name.data(), own_name.size());
      place[own_name.size()] = '=';
      std::memcpy(place + own_name.size() + 1, value_now.data(), value_now.size());
      place[length] = '\0';
      *e = place;
    }
    *kept++ = *e;
  }
  *kept = nullptr;
}

void KeepUsersCodeOut() {
  if (::geteuid() != 0) return;
  const Session session = SessionOf(environ);
  // Collected first: unsetenv moves the entries after the one it removes.
  // A fixed setting that already holds its value stays: dropping it to set
  // it again would move the environment at every call.
  const auto fixed = [](std::string_view name, std::string_view value) {
    return std::any_of(std::begin(kFixed), std::end(kFixed),
                       [&](const auto& f) { return name == f.first && value == f.second; });
  };
  std::vector<std::string> drop;
  ForEachVariable([&](std::string_view, std::string_view name, std::string_view value) {
    if (session == Session::kRootsOwn) {
      if (NotRootsOwn(name, value.data()) && !fixed(name, value)) drop.emplace_back(name);
      return;
    }
    const Allowed* row = RowOf(name);
    if (row == nullptr ? !SanitizerSetting(name) : !ValueFits(*row, name, value)) drop.emplace_back(name);
  });
  for (const std::string& name : drop) ::unsetenv(name.c_str());
  const auto set = [](const char* name, const char* value) {
    const char* now = std::getenv(name);
    if (now == nullptr || std::strcmp(now, value) != 0) ::setenv(name, value, 1);
  };
  if (session == Session::kRootsOwn) {
    if (const char* now = std::getenv("HOME"); now && std::strcmp(now, RootsHome()) != 0) {
      ::setenv("HOME", RootsHome(), 1);
    }
  } else {
    // What the run needs of its own: every kRoots and kFixed row.
    for (const Allowed& row : kAllowed) {
      if (row.value == Value::kRoots || row.value == Value::kFixed) {
        set(std::string(row.name).c_str(), OwnValue(row.name));
      }
    }
  }
  for (const auto& [name, value] : kFixed) set(name, value);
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
