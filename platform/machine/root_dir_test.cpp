#include "platform/machine/root_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace platform::root {
namespace {

// The login uid the kernel keeps for this process, read here rather than
// through the function under test: nullopt when it is unset (4294967295) or
// cannot be read.
std::optional<uid_t> KernelLoginUid() {
  std::ifstream in("/proc/self/loginuid");
  std::string line;
  if (!in || !std::getline(in, line) || line.empty() || line == "4294967295") return std::nullopt;
  return static_cast<uid_t>(std::stoul(line));
}

// An elevated run learns its user from the login uid, else SUDO_UID, else
// PKEXEC_UID; with none of them nobody is known (LoginUid then falls back to
// root itself). Values that are not a whole uid count as absent.
TEST(LoginUser, AnElevatedRunKnowsOnlyTheUserItWasStartedFor) {
  if (geteuid() != 0 || KernelLoginUid()) GTEST_SKIP() << "needs an elevated run without a login uid";
  struct Case {
    const char* sudo_uid;    // nullptr: unset
    const char* pkexec_uid;  // nullptr: unset
    std::optional<uid_t> want;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"4242", nullptr, 4242},
      {nullptr, "77", 77},
      {"4242", "77", 4242},
      {"", nullptr, std::nullopt},
      {"12ab", nullptr, std::nullopt},
      {"-5", "x", std::nullopt},
      {"4294967295", nullptr, std::nullopt},
      {"4294967296", "77", 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("SUDO_UID=") + (c.sudo_uid ? c.sudo_uid : "(unset)") +
                 " PKEXEC_UID=" + (c.pkexec_uid ? c.pkexec_uid : "(unset)"));
    c.sudo_uid ? ::setenv("SUDO_UID", c.sudo_uid, 1) : ::unsetenv("SUDO_UID");
    c.pkexec_uid ? ::setenv("PKEXEC_UID", c.pkexec_uid, 1) : ::unsetenv("PKEXEC_UID");
    EXPECT_EQ(KnownLoginUid(), c.want);
    EXPECT_EQ(LoginUid(), c.want.value_or(0u));
  }
  ::unsetenv("SUDO_UID");
  ::unsetenv("PKEXEC_UID");
}

// A run that is not elevated is its own user's, whatever the environment says.
TEST(LoginUser, ARunThatIsNotElevatedIsItsOwnUsers) {
  if (geteuid() == 0) GTEST_SKIP() << "needs a run that is not elevated";
  ::setenv("SUDO_UID", "4242", 1);
  EXPECT_EQ(KnownLoginUid(), getuid());
  EXPECT_EQ(LoginUid(), getuid());
  ::unsetenv("SUDO_UID");
}

}  // namespace
}  // namespace platform::root
