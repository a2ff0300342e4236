#include "src/tool/app_info_fetcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "src/global_config.h"
#include "src/install_directory.h"
#include "testing/http_peers/silent_server.h"
#include "testing/occurrences.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/local_web_api.h"
#include "testing/web_api_server/scoped_deployment.h"

namespace {

using testing_support::Occurrences;

using testing_support::ScriptedReply;

const std::string kAppInfoPath = "/pc_wuk_client/dider_get_app_detail";
// Limits for both transports where a test is not about them: every post gets
// its answer however busy the machine is.
constexpr std::chrono::milliseconds kAppInfoRoom = std::chrono::seconds(60);

class AppInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(api_.ok());
    MultiInst::GetInstance().Init(u"Nuvarel");
    Logger::GetInstance()->Start("app_info_test", std::ios_base::app);
  }

  static std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\app_info_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  testing_support::ScopedRoot root_;
  testing_support::LocalWebApi api_{root_.path()};
};

TEST_F(AppInfo, TheReplysCodeAndData) {
  struct Case {
    const char* reply;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"code":0,"data":{"b":1,"a":[2]}})", R"({"a":[2],"b":1})"},
      {R"({"code":0.0,"data":"text"})", R"("text")"},
      {R"({"code":0,"data":null,"msg":"ok"})", "null"},
      {R"({"code":"0","data":{}})", std::nullopt},
      {R"({"code":false,"data":{}})", std::nullopt},
      {R"({"code":null,"data":{}})", std::nullopt},
      {R"({"code":1,"data":{}})", std::nullopt},
      {R"({"code":0})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"([0])", std::nullopt},
      {R"({"code":0,"data":)", std::nullopt},
  };
  for (const auto& c : cases) {
    api_.production().Script(kAppInfoPath, ScriptedReply::Body(c.reply));
    // This is about the replies: every libcurl post must get its answer.
    EXPECT_EQ(RequestAppInfo("com.tide", kAppInfoRoom), c.want) << c.reply;
  }
  const auto requests = api_.production().Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["pkg_name"], "com.tide");
  EXPECT_TRUE(body["env_info"].is_object());
  EXPECT_EQ(requests[0].body.rfind(R"({"env_info":{)", 0), 0u);
  EXPECT_EQ(requests[0].Header("Raz-Access-Businessid"), "pc_wuk");

  const std::string log = Log();
  // One line per call, whatever the outcome.
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: retry update api, http code: 200 error code: 0 url: " +
                                 api_.production().Url(kAppInfoPath)),
            std::size(cases));
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: app_info:"), 3u);
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: response check fail, url:" + api_.production().Url(kAppInfoPath)), 7u);
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: response check fail, http header:{\"env_info\":"), 7u);
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: response check fail, http response:"), 7u);
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: json parse fail, "), 1u);
  EXPECT_EQ(Occurrences(log, "curl post error"), 0u);
}

// A reply that fails the check reaches the log only as its head and size.
TEST_F(AppInfo, ALargeRefusedReplyIsLoggedCut) {
  const std::string reply = R"({"code":1,"data":")" + std::string(1 << 20, 'd') + "\"}";
  api_.production().Script(kAppInfoPath, ScriptedReply::Body(reply));
  EXPECT_EQ(RequestAppInfo("com.tide", kAppInfoRoom, {}, kAppInfoRoom), std::nullopt);
  const std::string log = Log();
  EXPECT_NE(log.find("[RequestAppInfo]: response check fail, http response:" + reply.substr(0, 4096) + "...(" +
                     std::to_string(reply.size()) + " bytes)\n"),
            std::string::npos);
  EXPECT_LT(log.size(), reply.size());
}

TEST_F(AppInfo, AFailedLibcurlPostIsRepeatedOverTheFallback) {
  api_.production().ScriptOnce(kAppInfoPath, ScriptedReply::Body("busy", 503));
  api_.production().Script(kAppInfoPath, ScriptedReply::Body(R"({"code":0,"data":{"from":"fallback"}})"));
  EXPECT_EQ(RequestAppInfo("com.tide", kAppInfoRoom, {}, kAppInfoRoom), R"({"from":"fallback"})");
  const auto requests = api_.production().Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, requests[0].body);
  // The fallback's own headers: no device id.
  EXPECT_EQ(requests[1].Header("Raz-Access-Businessid"), "pc_wuk");
  EXPECT_EQ(requests[1].HeaderCount("Content-Length"), 1u);
  EXPECT_FALSE(requests[1].HasHeader("Raz-Access-Guid"));
  EXPECT_TRUE(requests[0].HasHeader("Raz-Access-Guid"));

  api_.production().Script(kAppInfoPath, ScriptedReply::Body("down", 500));
  EXPECT_EQ(RequestAppInfo("com.tide", kAppInfoRoom, {}, kAppInfoRoom), std::nullopt);
  EXPECT_EQ(api_.production().Requests().size(), 4u);

  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: curl post error, httpcode 503, errorcode 0"), 1u);
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: curl post error, httpcode 500, errorcode 0"), 1u);
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: winhttp post error, httpcode 500, errorcode 0"), 1u);
}

// The caller's stop ends the request in either transport: the libcurl post
// (which is then not repeated) and the fallback's, which hangs in its TLS
// hand-shake here. The server takes every connection and never speaks.
TEST_F(AppInfo, AStopEndsTheRequestInEitherTransport) {
  http_peers::SilentServer silent;
  ASSERT_TRUE(silent.ok());
  testing_support::ScopedDeployment deployment(
      root_.path() / "silent.json",
      {{"web_api", {{"production_host", silent.HostPort()}, {"test_host", silent.HostPort()}}}});
  struct Case {
    const char* name;
    std::chrono::milliseconds limit;  // of the libcurl post
    size_t stop_at;                   // the stop comes once this many connections were taken
  };
  const Case cases[] = {
      {"libcurl", std::chrono::minutes(10), 1},
      {"fallback", std::chrono::milliseconds(200), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = silent.accepted();
    std::atomic<bool> stop{false};
    auto request = std::async(std::launch::async,
                              [&] { return RequestAppInfo("com.tide", c.limit, [&stop] { return stop.load(); }); });
    EXPECT_TRUE(silent.WaitForAccepted(before + c.stop_at, std::chrono::seconds(60)));
    stop = true;
    ASSERT_EQ(request.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not end it";
    EXPECT_EQ(request.get(), std::nullopt);
    EXPECT_EQ(silent.accepted(), before + c.stop_at) << "a stopped request was repeated";
  }
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: curl post error"), 2u);
  // The fallback's post ended by the stop (12017), not by its own time.
  EXPECT_EQ(Occurrences(log, "[RequestAppInfo]: winhttp post error, httpcode 404, errorcode 12017"), 1u) << log;
}

TEST_F(AppInfo, AnEmptyNameAsksNothing) {
  EXPECT_EQ(RequestAppInfo(""), std::nullopt);
  EXPECT_TRUE(api_.production().Requests().empty());
}

TEST_F(AppInfo, TheInstallFoldersSpaceNeedComesFromTheAppsDetails) {
  GlobalConfig config(std::vector<std::u16string>{u"C:\\NuvarelInstaller.exe"});
  config.install_config.app_id = "com.tide";
  const std::string data = R"({"apps":[{"ext_info":"{\"disk_space_required\":5368709120}","pkg_name":"com.tide"}]})";
  api_.production().Script(kAppInfoPath, ScriptedReply::Body(R"({"code":0,"data":)" + data + "}"));
  EXPECT_TRUE(config.NeedsAppInfo());
  config.RefreshDiskInfoList();
  EXPECT_EQ(config.disk_space_required, 5368709120u);
  EXPECT_EQ(config.app_info_text, data);
  EXPECT_FALSE(config.NeedsAppInfo());
  const size_t asked = api_.production().Requests().size();

  // Once an answer is kept, refreshes only list the drives again.
  config.RefreshDiskInfoList();
  EXPECT_EQ(api_.production().Requests().size(), asked);
  EXPECT_EQ(config.disk_space_required, 5368709120u);
}

// The details are asked for once per run: a web API that failed (or hangs)
// is not asked again by every later refresh (the window's disk-space timer).
// A run without an app asks nothing until it has one.
TEST_F(AppInfo, TheAppsDetailsAreAskedForOnce) {
  GlobalConfig config(std::vector<std::u16string>{u"C:\\NuvarelInstaller.exe"});
  config.RefreshDiskInfoList();
  EXPECT_TRUE(api_.production().Requests().empty());
  EXPECT_TRUE(config.NeedsAppInfo());

  config.install_config.app_id = "com.tide";
  api_.production().Script(kAppInfoPath, ScriptedReply::Body("", 500));
  config.RefreshDiskInfoList();
  EXPECT_EQ(config.disk_space_required, kDefaultDiskSpaceRequired);
  EXPECT_TRUE(config.app_info_text.empty());
  EXPECT_FALSE(config.NeedsAppInfo());
  const size_t asked = api_.production().Requests().size();
  EXPECT_GE(asked, 1u);
  for (int i = 0; i < 3; ++i) config.RefreshDiskInfoList();
  EXPECT_EQ(api_.production().Requests().size(), asked);
  EXPECT_EQ(config.disk_space_required, kDefaultDiskSpaceRequired);

  // The answer of a request made elsewhere (the window's own thread).
  config.ApplyAppInfo(R"({"apps":[{"ext_info":"{\"disk_space_required\":0}"}]})");
  EXPECT_EQ(config.disk_space_required, 0u);
}

}  // namespace
