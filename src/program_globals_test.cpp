#include "src/program_globals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/base/process_util.h"
#include "common/web_client/curl.h"
#include "platform/process/process.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/web_api_server.h"

extern char** environ;

namespace {

TEST(ProgramGlobals, AppStatusActions) {
  EXPECT_EQ(AppStatusActionMap().size(), 19u);
  struct Case {
    const char* status;
    std::optional<std::string> action;
  } cases[] = {
      {"active", "app_downloading"},
      {"UnInstalling", "app_uninstalling"},
      {"INIT", "app_download_start"},
      {"LaunchError", "app_launch_error"},
      {"Active", std::nullopt},
      {"unknown", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(AppStatusToAction(c.status), c.action) << c.status;
}

TEST(ProgramGlobals, ProxyVariablesAreRemoved) {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy"}) {
    ASSERT_EQ(::setenv(name, "http://127.0.0.1:9", 1), 0);
  }
  RemoveProxyVariables();
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
  EXPECT_NE(std::getenv("no_proxy"), nullptr);  // only the proxies themselves go
  // What children inherit is the process environment itself.
  for (char** e = environ; *e; ++e) EXPECT_FALSE(std::string(*e).starts_with("https_proxy=")) << *e;
}

constexpr const char* kProxyNames[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"};

// Run as a child of ProxyInTheParentReachesNeitherLibcurlNorAChild, which
// started it with every proxy variable set to its own proxy server.
TEST(ProgramGlobalsChild, DISABLED_PostsDirectlyAndStartsChildrenWithoutProxy) {
  const char* url = std::getenv("PROGRAM_GLOBALS_TEST_URL");
  ASSERT_NE(url, nullptr);
  // Gone before main ran, so that nothing started later can read them.
  for (const char* name : kProxyNames) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_TRUE(web_client::curl::Post(url, nullptr, "{}", 0, 0, "").PostSucceeded());
  // A started program sees none of them either.
  uint32_t exit_code = 99;
  ASSERT_EQ(
      base::ShellExecuteAndWait(u"Z:\\bin\\bash", uR"(-c "test -z \"$http_proxy$https_proxy$HTTP_PROXY$HTTPS_PROXY\"")",
                                &exit_code, true, u"", false, 30000),
      0u);
  EXPECT_EQ(exit_code, 0u);
}

// A proxy in the environment the installer is started with is never used:
// its posts go straight to the server and the programs it starts do not
// inherit the proxy.
TEST(ProgramGlobals, ProxyInTheParentReachesNeitherLibcurlNorAChild) {
  testing_support::ScopedRoot root;
  testing_support::WebApiServer server;
  testing_support::WebApiServer proxy;  // would see every request sent through a proxy
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(proxy.Start());
  server.Script("/direct", testing_support::ScriptedReply::Body("{\"ok\":1}"));

  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const char* name : kProxyNames) environment.push_back(std::string(name) + "=" + proxy.Url(""));
  environment.push_back("PROGRAM_GLOBALS_TEST_URL=" + server.Url("/direct"));
  platform::process::SpawnOptions options;
  options.environment = environment;
  options.stdout_fd = 2;  // the child's report lands in this test's output
  auto child = platform::process::Spawn(
      "/proc/self/exe",
      {"program_globals_child", "--gtest_also_run_disabled_tests",
       "--gtest_filter=ProgramGlobalsChild.DISABLED_PostsDirectlyAndStartsChildrenWithoutProxy"},
      options);
  ASSERT_TRUE(child.has_value());
  uint32_t exit_code = 99;
  ASSERT_EQ(child->Wait(std::chrono::seconds(60), &exit_code), platform::process::WaitResult::kExited);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

}  // namespace
