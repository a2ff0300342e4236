// What an elevated program keeps of the environment it was given at its
// first function, before any library has read it.
#include "platform/elevated_env.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/scoped_root.h"

namespace platform::elevated_env {
namespace {

// Run as root with the login user's environment (sudo -E): what names code,
// a configuration, a certificate or a base folder goes, as does a runtime
// folder that is not root's own; a base folder of root's alone (root's own
// setting) stays; HOME becomes root's; the rest stays, in its order.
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
  const struct {
    std::string entry;
    std::string kept;  // empty: dropped
  } kCases[] = {
      {"OPENSSL_CONF=/home/user/openssl.cnf", ""},
      {"OPENSSL_MODULES=/home/user/modules", ""},
      {"SSL_CERT_FILE=/home/user/ca.pem", ""},
      {"SSL_CERT_DIR=/home/user/certs", ""},
      {"CURL_CA_BUNDLE=/home/user/ca.pem", ""},
      {"FONTCONFIG_FILE=/home/user/fonts.conf", ""},
      {"FONTCONFIG_PATH=/home/user/fontconfig", ""},
      {"LD_PRELOAD=/home/user/lib.so", ""},
      {"XDG_DATA_HOME=/home/user/.local/share", ""},
      {"XDG_CONFIG_HOME=/home/user/.config", ""},
      {"XDG_CACHE_HOME=/home/user/.cache", ""},
      {"XDG_DATA_DIRS=/home/user/share:/usr/share", ""},
      {"XDG_RUNTIME_DIR=" + users_runtime.string(), ""},
      {"HOME=/home/user", "HOME=" + std::string(root->pw_dir)},
      {"LANG=de_DE.UTF-8", "LANG=de_DE.UTF-8"},
      {"DISPLAY=:0", "DISPLAY=:0"},
      {"XDG_CURRENT_DESKTOP=GNOME", "XDG_CURRENT_DESKTOP=GNOME"},
      {"SUDO_UID=1001", "SUDO_UID=1001"},
      {"NUVAREL_ROOT=/srv/root", "NUVAREL_ROOT=/srv/root"},
      {"XDG_RUNTIME_DIR=" + roots_runtime.string(), "XDG_RUNTIME_DIR=" + roots_runtime.string()},
      {"XDG_DATA_HOME=" + roots_data.string(), "XDG_DATA_HOME=" + roots_data.string()},
      {"XDG_CONFIG_HOME=" + link_to_roots.string(), ""},
      {"XDG_CACHE_HOME=" + (users_folder / "data").string(), ""},
      {"XDG_STATE_HOME=" + (roots_data / ".." / "data").string(), ""},
  };
  std::vector<std::string> given;
  std::vector<std::string> want;
  for (const auto& c : kCases) {
    given.push_back(c.entry);
    if (!c.kept.empty()) want.push_back(c.kept);
  }
  std::vector<char*> envp;
  for (std::string& entry : given) envp.push_back(entry.data());
  envp.push_back(nullptr);
  TakeRootsOwnStart(envp.data());
  std::vector<std::string> kept;
  for (char** e = envp.data(); *e; ++e) kept.emplace_back(*e);
  EXPECT_EQ(kept, want);
}

}  // namespace
}  // namespace platform::elevated_env
