#include "platform/system/system_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"

namespace platform::system_log {
namespace {

// journalctl ANDs terms on different fields and ORs the groups between "+":
// each group must name the user, or it reaches everyone's entries.
TEST(SystemLog, EveryGroupOfMatchesIsLimitedToTheUser) {
  struct Case {
    const char* name;
    std::optional<uid_t> login_uid;
    uid_t own_uid;
    std::string program;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a user's own run",
       1000,
       1000,
       "NuvarelInstaller",
       {"_UID=1000", "+", "_AUDIT_LOGINUID=1000", "_COMM=NuvarelInstalle", "+", "_AUDIT_LOGINUID=1000",
        "SYSLOG_IDENTIFIER=NuvarelInstaller"}},
      {"elevated for a user",
       1000,
       0,
       "NuvarelInstaller",
       {"_UID=1000", "+", "_AUDIT_LOGINUID=1000", "_COMM=NuvarelInstalle", "+", "_AUDIT_LOGINUID=1000",
        "SYSLOG_IDENTIFIER=NuvarelInstaller"}},
      {"no login user: the program's own entries only",
       std::nullopt,
       0,
       "NuvarelInstaller",
       {"_UID=0", "_COMM=NuvarelInstalle", "+", "_UID=0", "SYSLOG_IDENTIFIER=NuvarelInstaller"}},
      {"no program name", 1000, 0, "", {"_UID=1000"}},
      {"neither: nothing to select", std::nullopt, 0, "", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EntryMatches(c.login_uid, c.own_uid, c.program), c.want) << c.name;
  }
}

// The journal program gets the channel, the start and the matches of this
// process: the login user's when one is known, else the program's own only.
// An elevated run without a login uid (as the tests run here) learns the
// user from SUDO_UID.
TEST(SystemLog, TheJournalProgramIsAskedForTheUsersEntriesOnly) {
  ::unsetenv("SUDO_UID");
  ::unsetenv("PKEXEC_UID");
  // Decided from the machine's facts, not from the function that reads them.
  std::ifstream loginuid("/proc/self/loginuid");
  std::string kernel_uid;
  if (loginuid) std::getline(loginuid, kernel_uid);
  if (geteuid() != 0 || (!kernel_uid.empty() && kernel_uid != "4294967295")) {
    GTEST_SKIP() << "needs an elevated run without a login uid";
  }
  testing_support::ScopedRoot root;
  const auto script = root.path() / "journalctl";
  testing_support::WriteHostFile(script, "#!/bin/sh\necho \"$*\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  root.WriteMachineJson({{"journalctl", script.string()}});
  ASSERT_TRUE(root::EnsureLayout());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  const std::string comm = "_COMM=" + self.substr(0, 15);
  const std::string ident = "SYSLOG_IDENTIFIER=" + self;
  struct Case {
    const char* sudo_uid;  // nullptr: unset
    std::string matches;
  };
  const Case cases[] = {
      {nullptr, "_UID=0 " + comm + " + _UID=0 " + ident},
      {"4242", "_UID=4242 + _AUDIT_LOGINUID=4242 " + comm + " + _AUDIT_LOGINUID=4242 " + ident},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sudo_uid ? c.sudo_uid : "no login user");
    if (c.sudo_uid) ::setenv("SUDO_UID", c.sudo_uid, 1);
    uint32_t status = 0;
    ASSERT_EQ(Export("System", std::chrono::hours(72), u"C:\\system.log", &status), ExportResult::kExported) << status;
    const std::string args = testing_support::ReadHostFile(*fs::ToHostPath(u"C:\\system.log"));
    EXPECT_EQ(args.rfind("--system --since=@", 0), 0u) << args;
    EXPECT_NE(args.find(" --output=short-iso " + c.matches + "\n"), std::string::npos) << args;
  }
  ::unsetenv("SUDO_UID");
}

}  // namespace
}  // namespace platform::system_log
