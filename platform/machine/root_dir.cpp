/*
 * Works out which user a run belongs to and, from that, where the data root lies. An elevated
 * process is traced back to the user who started it, so that its root is found in that user's
 * home. Environment and login uid are looked up afresh on each call, so the root can change while
 * the process runs.
 */
#include "platform/machine/root_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace platform::root {
namespace {

std::string HomeOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    // Copied into the returned string here, because pw_dir points into buf.
    return result->pw_dir;
  }
  return {};
}

bool ParseUid(const char* text, uid_t* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  // strtoul sets errno only on failure, so an older value left there would reject a good number.
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v >= 0xFFFFFFFFul) return false;  // 4294967295 = unset loginuid
  *out = static_cast<uid_t>(v);
  return true;
}

}  // namespace

std::optional<uid_t> KnownLoginUid() {
  // Without root rights the process's own uid is the answer. As root, the first source that parses
  // wins: loginuid, then SUDO_UID, then PKEXEC_UID.
  if (geteuid() != 0) return getuid();
  std::ifstream f("/proc/self/loginuid");
  std::string line;
  uid_t uid = 0;
  if (f && std::getline(f, line) && ParseUid(line.c_str(), &uid)) return uid;
  if (ParseUid(std::getenv("SUDO_UID"), &uid)) return uid;
  if (ParseUid(std::getenv("PKEXEC_UID"), &uid)) return uid;
  return std::nullopt;
}

uid_t LoginUid() { return KnownLoginUid().value_or(getuid()); }

std::string LoginUserName() {
  const uid_t uid = LoginUid();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_name && *result->pw_name) {
    return result->pw_name;
  }
  return "user" + std::to_string(uid);
}

std::filesystem::path LoginHomeDir() {
  std::string home = HomeOf(LoginUid());
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    home = (h && *h) ? h : "/tmp";
  }
  return home;
}

std::filesystem::path RootDir() {
  if (const char* r = std::getenv("NUVAREL_ROOT"); r && *r) return std::filesystem::path(r);
  const uid_t uid = LoginUid();
  // XDG_DATA_HOME belongs to the environment's user; an elevated run may carry
  // root's, so only a same-user run honours it.
  if (uid == geteuid()) {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
      return std::filesystem::path(x) / "nuvarel";
    }
  }
  // For example, root with a login uid of 1000 skips XDG_DATA_HOME and lands below the home of uid
  // 1000.
  return LoginHomeDir() / ".local" / "share" / "nuvarel";
}

std::string RootNameProblem() {
  const std::filesystem::path root = RootDir();
  if (root.is_absolute()) return {};
  return "the root NUVAREL_ROOT=" + root.string() + " is a relative path: the folder " + root.string() +
         " cannot be used";
}

}  // namespace platform::root
