// What an elevated program keeps of the environment it was given at its
// first function, before any library has read it.
#include "platform/elevated/elevated_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/posix_acl.h"
#include "testing/scoped_root.h"

namespace platform::elevated_env {
namespace {

// Run as root with the login user's environment (sudo -E). In root's own
// session, what names code, a configuration, a certificate or a base
// folder goes, as does a runtime folder that is not root's own; a base
// folder of root's alone (root's own setting) stays; HOME becomes root's;
// the rest stays, in its order. Serving another user, only the allow list
// stays, root's own HOME, USER, PATH and base folders take the given ones'
// places, and what goes is blanked where it stood.
TEST(ElevatedEnv, AnElevatedStartKeepsNoPlaceOrCodeTheEnvironmentNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing_support::ScopedRoot places;
  const std::filesystem::path users_runtime = places.path() / "run-user";
  const std::filesystem::path roots_runtime = places.path() / "run-root";
  std::filesystem::create_directories(users_runtime);
  std::filesystem::create_directories(roots_runtime);
  ASSERT_EQ(::chown(users_runtime.c_str(), 65534, 65534), 0);
  ::chmod(roots_runtime.c_str(), 0700);
  // Data folders: one of root's alone, root's reached through a link, and
  // root's below a folder another user owns.
  const std::filesystem::path roots_data = places.path() / "data";
  const std::filesystem::path link_to_roots = places.path() / "link";
  const std::filesystem::path users_folder = places.path() / "users";
  std::filesystem::create_directories(roots_data);
  std::filesystem::create_directories(users_folder / "data");
  ::chmod(roots_data.c_str(), 0755);
  std::filesystem::create_symlink(roots_data, link_to_roots);
  ASSERT_EQ(::chown(users_folder.c_str(), 65534, 65534), 0);
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  const std::string home = root->pw_dir;
  const std::string roots_name = root->pw_name;
  const struct {
    std::string entry;
    std::string kept;           // in root's own session; empty: dropped
    std::string kept_for_user;  // serving another user; empty: dropped
  } kCases[] = {
      {"OPENSSL_CONF=/home/user/openssl.cnf", "", ""},
      {"OPENSSL_MODULES=/home/user/modules", "", ""},
      {"SSL_CERT_FILE=/home/user/ca.pem", "", ""},
      {"SSL_CERT_DIR=/home/user/certs", "", ""},
      {"CURL_CA_BUNDLE=/home/user/ca.pem", "", ""},
      {"FONTCONFIG_FILE=/home/user/fonts.conf", "", ""},
      {"FONTCONFIG_PATH=/home/user/fontconfig", "", ""},
      {"LD_PRELOAD=/home/user/lib.so", "", ""},
      {"XDG_DATA_HOME=/home/user/.local/share", "", "XDG_DATA_HOME=" + home + "/.local/share"},
      {"XDG_CONFIG_HOME=/home/user/.config", "", "XDG_CONFIG_HOME=" + home + "/.config"},
      {"XDG_CACHE_HOME=/home/user/.cache", "", "XDG_CACHE_HOME=" + home + "/.cache"},
      {"XDG_DATA_DIRS=/home/user/share:/usr/share", "", ""},
      {"XDG_RUNTIME_DIR=" + users_runtime.string(), "", ""},
      {"HOME=/home/user", "HOME=" + home, "HOME=" + home},
      {"LANG=de_DE.UTF-8", "LANG=de_DE.UTF-8", "LANG=de_DE.UTF-8"},
      {"LC_ALL=/home/user/locale", "LC_ALL=/home/user/locale", ""},
      {"DISPLAY=:0", "DISPLAY=:0", "DISPLAY=:0"},
      {"XAUTHORITY=/home/user/.Xauthority", "XAUTHORITY=/home/user/.Xauthority", "XAUTHORITY=/home/user/.Xauthority"},
      {"XDG_CURRENT_DESKTOP=GNOME", "XDG_CURRENT_DESKTOP=GNOME", "XDG_CURRENT_DESKTOP=GNOME"},
      {"TERM=xterm-256color", "TERM=xterm-256color", "TERM=xterm-256color"},
      {"TERM=/home/user/terminfo", "TERM=/home/user/terminfo", ""},
      {"SUDO_UID=1001", "SUDO_UID=1001", "SUDO_UID=1001"},
      {"NUVAREL_ROOT=/srv/root", "NUVAREL_ROOT=/srv/root", "NUVAREL_ROOT=/srv/root"},
      // What the list of what to drop lets pass: libcurl writes its TLS
      // secrets into the file this names, and glibc reads the zone it names.
      {"SSLKEYLOGFILE=/home/user/keys", "SSLKEYLOGFILE=/home/user/keys", ""},
      {"TZ=:/home/user/zone", "TZ=:/home/user/zone", ""},
      {"DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus",
       ""},
      {"GDK_GL=egl", "GDK_GL=egl", ""},
      {"GDK_GL=disable", "GDK_GL=disable", "GDK_GL=disable"},
      {"JUNK", "", ""},
      // Longer than the given one: from a buffer of the run's.
      {"PATH=/home/user/bin", "PATH=/home/user/bin", std::string("PATH=") + kSystemPath},
      {"USER=someone", "USER=someone", "USER=" + roots_name},
      {"XDG_RUNTIME_DIR=" + roots_runtime.string(), "XDG_RUNTIME_DIR=" + roots_runtime.string(), ""},
      {"XDG_DATA_HOME=" + roots_data.string(), "XDG_DATA_HOME=" + roots_data.string(),
       "XDG_DATA_HOME=" + home + "/.local/share"},
      {"XDG_CONFIG_HOME=" + link_to_roots.string(), "", "XDG_CONFIG_HOME=" + home + "/.config"},
      {"XDG_CACHE_HOME=" + (users_folder / "data").string(), "", "XDG_CACHE_HOME=" + home + "/.cache"},
      {"XDG_STATE_HOME=" + (roots_data / ".." / "data").string(), "", "XDG_STATE_HOME=" + home + "/.local/state"},
      // Root's own runtime folder, but below a folder the user may rename.
      {"XDG_RUNTIME_DIR=" + (users_folder / "data").string(), "", ""},
  };
  for (const Session session : {Session::kRootsOwn, Session::kAnotherUsers}) {
    const bool users = session == Session::kAnotherUsers;
    SCOPED_TRACE(users ? "serving another user" : "root's own session");
    std::vector<std::string> given;
    std::vector<std::string> want;
    for (const auto& c : kCases) {
      given.push_back(c.entry);
      const std::string& kept = users ? c.kept_for_user : c.kept;
      if (!kept.empty()) want.push_back(kept);
    }
    std::vector<char*> envp;
    for (std::string& entry : given) envp.push_back(entry.data());
    envp.push_back(nullptr);
    TakeRootsOwnStart(envp.data(), session);
    std::vector<std::string> kept;
    for (char** e = envp.data(); *e; ++e) kept.emplace_back(*e);
    EXPECT_EQ(kept, want);
    if (!users) continue;
    // What goes leaves nothing where it stood.
    for (size_t i = 0; i < given.size(); ++i) {
      if (!kCases[i].kept_for_user.empty()) continue;
      EXPECT_EQ(given[i], std::string(given[i].size(), '\0')) << kCases[i].entry;
    }
  }
}

// Whether only root may change an entry and the way to it, as a run as root
// judges a place its environment names (a deployment file, its CA bundle, a
// base folder): each case names the entry the answer blames, and the phrase
// names it and who besides root may change it.
TEST(ElevatedEnv, RootsAloneJudgesTheEntryAndEveryFolderOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;  // nobody
  testing_support::ScopedRoot places;
  const std::filesystem::path base = places.path();
  const auto folder = [](const std::filesystem::path& path, mode_t mode, uid_t owner = 0) {
    std::filesystem::create_directories(path);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  const auto file = [](const std::filesystem::path& path, mode_t mode, uid_t owner = 0) {
    testing_support::WriteHostFile(path, "{}");
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  folder(base / "roots", 0755);
  file(base / "roots" / "file", 0644);
  file(base / "roots" / "group_writes", 0664);
  file(base / "roots" / "listed", 0644);
  ASSERT_TRUE(testing_support::SetAcl(base / "roots" / "listed", "system.posix_acl_access",
                                      testing_support::AclWith(testing_support::kAclUser, kUser, 6, 6)));
  folder(base / "users", 0755, kUser);
  file(base / "users" / "file", 0644);
  folder(base / "sticky", 01777);
  file(base / "sticky" / "roots", 0644);
  file(base / "sticky" / "users", 0644, kUser);
  folder(base / "everyones", 0777);
  file(base / "everyones" / "file", 0644);
  std::filesystem::create_directory_symlink(base / "roots", base / "link");
  using Fault = access::Answer::Fault;
  using Entry = access::Kind;
  const struct {
    const char* name;
    std::filesystem::path path;
    Entry kind;
    Fault fault;
    std::filesystem::path blamed;  // the entry the answer names
    std::string says;              // in the phrase
  } kCases[] = {
      {"root's alone", base / "roots" / "file", Entry::kFile, Fault::kNone, {}, ""},
      {"root's folder alone", base / "roots", Entry::kFolder, Fault::kNone, {}, ""},
      {"group-writable", base / "roots" / "group_writes", Entry::kFile, Fault::kGroupWrites,
       base / "roots" / "group_writes", ") may change it: it may write the file "},
      {"an access list", base / "roots" / "listed", Entry::kFile, Fault::kAccessList, base / "roots" / "listed",
       "user nobody (65534) may change it: the access list (ACL) of the file "},
      {"the user's folder on the way", base / "users" / "file", Entry::kFile, Fault::kOwner, base / "users",
       "user nobody (65534) may change it: the folder "},
      {"a folder everyone may write on the way", base / "everyones" / "file", Entry::kFile, Fault::kOthersWrite,
       base / "everyones", "everyone may change it: everyone may write the folder "},
      {"a sticky folder with root's entry", base / "sticky" / "roots", Entry::kFile, Fault::kNone, {}, ""},
      {"a sticky folder with the user's entry", base / "sticky" / "users", Entry::kFile, Fault::kOwner,
       base / "sticky" / "users", "user nobody (65534) may change it: the file "},
      {"a sticky folder named itself", base / "sticky", Entry::kFolder, Fault::kOthersWrite, base / "sticky",
       "everyone may write the folder "},
      {"a link on the way", base / "link" / "file", Entry::kFile, Fault::kLink, base / "link", "the link "},
      {"a folder where a file is asked", base / "roots", Entry::kFile, Fault::kWrongKind, base / "roots",
       "it is not a regular file"},
      {"not there", base / "roots" / "none", Entry::kFile, Fault::kCannotLookAt, base / "roots" / "none",
       "cannot open it: "},
      {"`..` in the name", base / "users" / ".." / "roots" / "file", Entry::kFile, Fault::kDotName, {}, "`..`"},
      {"a relative name", "roots/file", Entry::kFile, Fault::kNotAbsolute, {}, "not an absolute path"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const access::Answer answer = access::JudgePath(c.path.c_str(), 0, c.kind);
    EXPECT_EQ(answer.fault, c.fault);
    const std::string why = access::WhyNot(answer, c.path.c_str(), c.kind);
    EXPECT_EQ(why.empty(), c.fault == Fault::kNone) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    if (!c.blamed.empty()) {
      EXPECT_EQ(c.path.string().substr(0, answer.upto), c.blamed.string());
      // Else the phrase speaks of "it", the entry named.
      if (c.fault != Fault::kCannotLookAt && c.fault != Fault::kWrongKind) {
        EXPECT_NE(why.find(c.blamed.string()), std::string::npos) << why;
      }
    }
  }
}

// The window's start asks again what the program's start did, while other
// threads read the environment (getenv takes no lock): once everything that
// must go is gone and the fixed settings hold their values, a second call
// moves nothing, not even the array, nor a fixed setting's entry; in root's
// own session as when serving another user.
TEST(ElevatedEnv, KeepingUsersCodeOutASecondTimeChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const bool serving_a_user : {false, true}) {
    SCOPED_TRACE(serving_a_user ? "serving another user" : "root's own session");
    if (serving_a_user) ::setenv("SUDO_UID", "65534", 1);
    ::setenv("GTK_MODULES", "/tmp/x.so", 1);
    ::setenv("GSETTINGS_BACKEND", "dconf", 1);
    ::unsetenv("GDK_GL");
    KeepUsersCodeOut();
    ASSERT_EQ(std::getenv("GTK_MODULES"), nullptr);
    ASSERT_STREQ(std::getenv("GSETTINGS_BACKEND"), "memory");
    ASSERT_STREQ(std::getenv("GDK_GL"), "disable");
    if (serving_a_user) {
      ASSERT_STREQ(std::getenv("PATH"), kSystemPath);
    }
    char** const array = ::environ;
    const std::vector<char*> entries(
        environ, environ + [] {
          size_t n = 0;
          while (environ[n] != nullptr) ++n;
          return n + 1;
        }());
    KeepUsersCodeOut();
    EXPECT_EQ(environ, array);
    EXPECT_EQ(std::vector<char*>(environ, environ + entries.size()), entries);
  }
}

}  // namespace
}  // namespace platform::elevated_env
