// Message 80005 to the SDK process and the cancel tool's uninstaller start.
#include "src/tool/installer_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <ios>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/env/component_type.h"
#include "common/env/multi_inst.h"
#include "common/ipc/ipc_context.h"
#include "common/log/logger.h"
#include "platform/files/fs.h"
#include "src/tool/cancel_install.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"
#include "testing/sdk_listener.h"

namespace {

using testing_support::Occurrences;

using nlohmann::json;
namespace stdfs = std::filesystem;

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel", u"C:\\x.exe");
    Logger::GetInstance()->Start("tool_test", std::ios_base::trunc);
  }
  // Stops the logger before reading its file, so a test calls this after its last logged action
  // and keeps the result for its later checks.
  std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path = platform::fs::ToHostPath(Logger::GetInstance()->log_path());
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }
  testing_support::ScopedRoot root_;
};

TEST_F(ToolTest, InstallerStateReachesTheSdkAsAJsonString) {
  testing_support::SdkListener sdk;
  ASSERT_TRUE(sdk.ready());
  ipc::IpcContext::Instance().Init(ipc::Installer);
  // The expected keys are in alphabetical order because nlohmann::json keeps objects in a sorted
  // map, whatever order to_json sets them in. An unset hwnd drops the key instead of writing null.
  const struct {
    const char* state;
    std::optional<int32_t> hwnd;
    const char* text;
  } cases[] = {
      {"start_install", 7, R"({"hwnd":7,"product_id":"abc","state":"start_install"})"},
      {"end_install", std::nullopt, R"({"product_id":"abc","state":"end_install"})"},
  };
  for (const auto& c : cases) {
    SendInstallerState(c.state, "abc", c.hwnd);
    const std::vector<json> lines = sdk.Take(2);
    ASSERT_EQ(lines.size(), 2u) << c.state;
    // A count of 2 alone would also pass if both lines came from one namespace, so the two names
    // must differ.
    EXPECT_NE(lines[0]["ns"], lines[1]["ns"]);
    for (const json& line : lines) {
      EXPECT_EQ(line["msg_id"], 80005);
      EXPECT_TRUE(line["handle_self_ipc"].get<bool>());
      ASSERT_TRUE(line["data"].is_string()) << line;
      EXPECT_EQ(line["data"], c.text);
    }
  }
  ipc::IpcContext::Instance().Uninit();
  const std::string log = Log();
  EXPECT_NE(log.find("[SendInstallerState]: send state:start_install\n"), std::string::npos) << log;
  // Both failure texts contain "failed", so one search covers both sends.
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

// An SDK that listens in one namespace only gets the state there, and the
// send to the other namespace is the one logged as failed.
TEST_F(ToolTest, InstallerStateGoesToEachNamespaceInItsOwnSend) {
  // Each row pairs the namespace that listens with the failure text of the other one: when Global
  // listens, the Local send fails, and its text ends in "mode:false".
  const struct {
    const char* ns;
    const char* failure;
  } cases[] = {
      {"Global", "[SendInstallerState]: send ipc to pcwuksdk uac failed.is uac mode:false\n"},
      {"Local", "[SendInstallerState]: send ipc to pcwuksdk failed. is uac mode:true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    // The listener lives for one pass of the loop, so the second pass does not still have the
    // first namespace listening.
    testing_support::SdkListener sdk(c.ns);
    ASSERT_TRUE(sdk.ready());
    ipc::IpcContext::Instance().Init(ipc::Installer);
    SendInstallerState("start_install", "abc", std::nullopt);
    const auto line = sdk.Next();
    ASSERT_TRUE(line);
    EXPECT_EQ((*line)["ns"], c.ns);
    ipc::IpcContext::Instance().Uninit();
  }
  // The logger runs once per process: both cases are in one log, in order,
  // each with the one send that failed, and no other failure.
  const std::string log = Log();
  size_t at = 0;
  for (const auto& c : cases) {
    at = log.find("[SendInstallerState]: send state:start_install\n", at);
    ASSERT_NE(at, std::string::npos) << log;
    // The failure must stand between this pass's "send state" line and the next one. In the last
    // pass next is npos, the largest size_t, so a failure found at any position is smaller.
    const size_t failure = log.find(c.failure, at);
    const size_t next = log.find("[SendInstallerState]: send state:", at + 1);
    EXPECT_TRUE(failure != std::string::npos && failure < next) << c.ns << "\n" << log;
    at = failure;
  }
  // The search in order would not notice an extra failure, so the total is counted too: two passes
  // with one failed send each.
  EXPECT_EQ(Occurrences(log, "failed"), 2u) << log;
}

TEST_F(ToolTest, InstallerStateWithoutAnSdkLogsBothFailures) {
  ipc::IpcContext::Instance().Init(ipc::Installer);
  SendInstallerState("cancel_install", "abc", std::nullopt);
  ipc::IpcContext::Instance().Uninit();
  const std::string log = Log();
  const auto global = log.find("[SendInstallerState]: send ipc to pcwuksdk failed. is uac mode:true\n");
  const auto local = log.find("[SendInstallerState]: send ipc to pcwuksdk uac failed.is uac mode:false\n");
  ASSERT_NE(global, std::string::npos) << log;
  ASSERT_NE(local, std::string::npos) << log;
  // SendInstallerState sends with true first, so the "mode:true" line has to come earlier in the
  // log.
  EXPECT_LT(global, local);
}

TEST(CancelInstall, ArgumentsInKeyOrder) {
  EXPECT_EQ(CancelInstallArguments(), u"--cancel-install \"1\" --force-uninstall \"1\" ");
}

// Uninstall.exe here records its arguments and working folder once the test
// lets it go on: Uninstall must have returned before.
TEST_F(ToolTest, UninstallStartsTheUninstallerWithoutWaiting) {
  const std::u16string folder = MultiInst::GetInstance().GetComponentRootPath(kComponentClient, true);
  const auto host = platform::fs::ToHostPath(folder);
  ASSERT_TRUE(host);
  const stdfs::path program = *host / "Uninstall.exe";
  {
    // The inner block closes the stream before the program is started: Linux refuses to execute a
    // file that is still open for writing.
    std::ofstream script(program);
    // The script polls for "go" at most 600 times at 0.05 s, about 30 s, so it ends even if the
    // test fails early. It uses relative names, so it works only when started in the component
    // folder. The final mv makes args.txt appear complete, so the wait below needs to check only
    // that it exists.
    script << "#!/bin/sh\n"
              "i=0\n"
              "while [ ! -e go ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
              "pwd > args.tmp\n"
              "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> args.tmp; done\n"
              "mv args.tmp args.txt\n";
  }
  ::chmod(program.c_str(), 0755);

  Uninstall();
  // Had Uninstall waited for the program, the script would have run out its 30 s and args.txt
  // would already be there.
  EXPECT_FALSE(stdfs::exists(*host / "args.txt"));  // still waiting for "go"
  testing_support::WriteHostFile(*host / "go", "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!stdfs::exists(*host / "args.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The first line is the working folder, then one bracketed line per argument: the quotes around
  // "1" are gone and the trailing space adds no fifth argument.
  EXPECT_EQ(testing_support::ReadHostFile(*host / "args.txt"),
            host->string() + "\n[--cancel-install]\n[1]\n[--force-uninstall]\n[1]\n");
}

TEST_F(ToolTest, UninstallWithoutUninstallerLogsIt) {
  // This test writes no Uninstall.exe under its root, so the call has nothing to start and only
  // the log shows it.
  Uninstall();
  EXPECT_NE(Log().find("[Uninstall]: uninstaller not exist.\n"), std::string::npos);
}

}  // namespace
