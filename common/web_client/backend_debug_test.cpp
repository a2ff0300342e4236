/*
 * Checks which registry values make PostJson dump its requests and responses to the log. Both
 * tests use LogOfOnePostJson, which writes the switch, posts, changes the switch, posts again and
 * returns the log's text. The switch is held in a static after its first use, so one process can
 * test one setting only. A forked child inherits an answer its parent already holds, so the parent
 * must not have used the switch before forking.
 */
#include "common/web_client/backend_debug.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <ios>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "common/web_client/curl.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "platform/store/registry.h"
#include "testing/occurrences.h"
#include "testing/registry_keys.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/web_api_server.h"

namespace {

using testing_support::Occurrences;

namespace wc = web_client::curl;
using testing_support::kProductKey;

// Stores the number as REG_DWORD, the wrong type for the switch, creating the key first if needed.
bool WriteDword(std::u16string_view name, uint32_t value) {
  platform::registry::Key k;
  if (platform::registry::CreateKey(HKEY_LOCAL_MACHINE, kProductKey, platform::registry::KEY_ALL_ACCESS, &k) != 0) {
    return false;
  }
  return k.SetValue(name, platform::registry::REG_DWORD,
                    std::string_view(reinterpret_cast<const char*>(&value), sizeof(value))) == 0;
}

// Sends one PostJson with the switch written as given and returns the log.
std::string LogOfOnePostJson(const std::function<bool()>& write_switch, const std::function<bool()>& later) {
  testing_support::ScopedRoot root;
  EXPECT_TRUE(platform::root::EnsureLayout());
  // Must come before the first post, which fixes the answer for the process.
  EXPECT_TRUE(write_switch());
  MultiInst::GetInstance().Init(u"Nuvarel");
  testing_support::WebApiServer server;
  EXPECT_TRUE(server.Start());
  server.Script("/v3/x", testing_support::ScriptedReply::Body("{\"r\":1}"));
  Logger::GetInstance()->Start("backend_debug_test", std::ios_base::app);
  wc::PostJson(server.Url("/v3/x"), "{\"q\":1}", 0, 0);
  // Runs between the two posts, so a switch that was read again would show in the second one.
  EXPECT_TRUE(later());
  wc::PostJson(server.Url("/v3/x"), "{\"q\":2}", 0, 0);
  Logger::GetInstance()->Stop();
  const auto log =
      platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\backend_debug_test.log");
  return log ? testing_support::ReadHostFile(*log) : std::string();
}

// Two posts dumped twice each give the four matches; reading the switch again would leave two.
// Both bodies, such as {"q":1}, are 7 bytes long, so one header text matches both.
TEST(BackendDebug, QwordOneWritesEachPostJsonTwice) {
  const std::string log = LogOfOnePostJson(
      [] { return base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug", 1); },
      [] { return base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug", 0); });
  // Read once: turning it off later changes nothing.
  EXPECT_EQ(Occurrences(log,
                        "[BackendReportLog]request:curl -X POST -H \"Content-Type: \" "
                        "-H \"Content-Length: 7\" -H \"Raz-Access-Businessid: pc_wuk\" "),
            4u)
      << log;
  EXPECT_NE(log.find("-d '{\"q\":1}' http://127.0.0.1:"), std::string::npos);
  EXPECT_NE(log.find(",\nresponse:{\"body\":\"{\\\"r\\\":1}\",\"error_code\":0,\"header\":\"HTTP/1.1 200 OK\\r\\n"),
            std::string::npos)
      << log;
}

// The three cases are a 32-bit 1, a 64-bit 2, and a 64-bit 1 under the current user instead of the
// machine.
TEST(BackendDebug, OtherValuesWriteNothing) {
  const std::vector<std::function<bool()>> writes = {
      [] { return WriteDword(u"DEV_enable_backend_debug", 1); },
      [] { return base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug", 2); },
      [] { return base::RegWriteQword(HKEY_CURRENT_USER, kProductKey, u"DEV_enable_backend_debug", 1); },
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    // The switch is read once per process: each case runs in a child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The later write turns the switch fully on, which must not start the dump either.
      const std::string log = LogOfOnePostJson(writes[i], [] {
        return base::RegWriteQword(HKEY_LOCAL_MACHINE, kProductKey, u"DEV_enable_backend_debug", 1);
      });
      // Requiring "log start" keeps a missing or empty log from passing as one without a dump.
      // _exit leaves the child without running the parent's exit handlers.
      _exit(log.find("log start") != std::string::npos && log.find("BackendReportLog") == std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "case " << i;
  }
}

}  // namespace
