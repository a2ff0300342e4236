// The install job's download stage end to end: the component list from the
// local web API, archives from the range server, the installer's app
// states heard by the SDK stand-in, and a stop through the job.
#include <gtest/gtest.h>

#include <future>

#include "common/base/hash.h"
#include "common/base/registry.h"
#include "common/ipc/ipc_context.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/web_api_test_fixture.h"
#include "testing/range_server/range_server.h"
#include "testing/sdk_listener.h"

namespace {

using nlohmann::json;
using range_server::RangeServer;
using testing_support::ScriptedReply;

const std::string kListPath = "/v3/dider_client_update";

// The weak pointer is empty, so there is no front end to receive notices; the tests watch the SDK
// listener, the job's stage and the global configuration instead.
class PlainInstall : public Install {
 public:
  PlainInstall() : Install(std::weak_ptr<IInstallNotify>()) {}
};

// Two servers take part: production_ answers the request for the component list, and server_
// serves the archives that the list points to. Request counts taken from server_ therefore cover
// archive downloads only.
class InstallDownloadStage : public install_test::WebApiTest {
 protected:
  void SetUp() override {
    WebApiTest::SetUp();
    ASSERT_TRUE(sdk_.ready());
    server_ = RangeServer::Start(false);
    ASSERT_NE(server_, nullptr);
    GlobalConfig& config = GlobalConfig::GetInstance();
    // These settings steer the job: engine_type and full_install go into SelectComponents, and the
    // non-empty sdk_product makes GetClientUpdateInfo use its table as well as the web API.
    config.engine_type = 1;
    config.full_install = false;
    config.install_action = 0;
    config.sdk_product = "abc";
    config.install_config.app_id = "com.example.app";
    config.component_directory = u"C:\\NuvarelData\\Component";
    ipc::IpcContext::Instance().Init(ipc::Installer);
  }
  void TearDown() override { ipc::IpcContext::Instance().Uninit(); }

  // The client (1) and the Android image (3), served as pattern files.
  void ScriptList(int64_t client_size, int64_t image_size) {
    json components = json::array();
    // The loop's element type is deduced from the first entry, which is why only that one is
    // spelled out as a pair.
    for (const auto& [type, size] : {std::pair<int32_t, int64_t>{1, client_size}, {3, image_size}}) {
      const std::string name = "c" + std::to_string(type);
      // The type doubles as the pattern number, so the two archives differ in content. Type 3
      // becomes /c3.7z with pattern 3, and the same number is used below for the md5 and later by
      // FileMatchesPattern.
      server_->AddPatternFile("/" + name + ".7z", size, static_cast<uint32_t>(type));
      const std::string bytes = RangeServer::PatternBytes(static_cast<uint32_t>(type), 0, static_cast<size_t>(size));
      components.push_back({{"size", size},
                            {"type", type},
                            {"name", name},
                            {"url", server_->Url("/" + name + ".7z")},
                            {"md5", base::Md5Hex(bytes.data(), static_cast<int32_t>(bytes.size()))},
                            {"version", "1.0"}});
    }
    production_->Script(
        kListPath,
        ScriptedReply::Body(json{{"code", 0}, {"data", {{"version", "5.6.7.8"}, {"components", components}}}}.dump()));
  }

  std::filesystem::path Archive(int type) const {
    return root_.drive_c() / "NuvarelData" / "Component" / ("c" + std::to_string(type) + ".7z");
  }

  // The statuses the SDK stand-in heard in the Global namespace, until
  // `last` (included).
  std::vector<std::string> HeardUntil(const std::string& last) {
    // Lines are consumed as they are read, those of other namespaces included, so a later call
    // continues after the last status returned. If the listener runs out of lines first, the
    // result ends without `last`.
    std::vector<std::string> statuses;
    while (auto line = sdk_.Next()) {
      if ((*line)["ns"] != "Global") continue;
      statuses.push_back((*line)["data"]["status"].get<std::string>());
      if (statuses.back() == last) break;
    }
    return statuses;
  }

  testing_support::SdkListener sdk_;
  std::unique_ptr<RangeServer> server_;
};

TEST_F(InstallDownloadStage, DownloadsTheListThenReusesIt) {
  ScriptList(300'000, 100'000);
  auto job = std::make_shared<PlainInstall>();
  EXPECT_EQ(job->DownloadStage(), kInstSuccess);
  EXPECT_EQ(job->stage(), InstallStage::DownloadComplete);
  EXPECT_TRUE(RangeServer::FileMatchesPattern(Archive(1), 1, 300'000));
  EXPECT_TRUE(RangeServer::FileMatchesPattern(Archive(3), 3, 100'000));
  const auto heard = HeardUntil("complete");
  // Guards the index below: with three statuses, size() - 2 is 1, the entry just before
  // "complete". Only the first and the last two are checked, so further statuses in between are
  // allowed.
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front(), "INIT");
  EXPECT_EQ(heard[heard.size() - 2], "active");
  EXPECT_EQ(heard.back(), "complete");
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), 0);
  EXPECT_EQ(GlobalConfig::GetInstance().GetCurrentComponent(), "");

  // A second run finds both archives: nothing is downloaded.
  const size_t requests = server_->requests().size();
  // A new job starts with an empty component list, so it has to obtain the list again; only the
  // archives on disk carry over from the first run.
  auto again = std::make_shared<PlainInstall>();
  EXPECT_EQ(again->DownloadStage(), kInstSuccess);
  EXPECT_EQ(server_->requests().size(), requests);
  // The first HeardUntil stopped at its "complete", so this is what the second run alone sent.
  // There is no "active" because nothing was transferred.
  EXPECT_EQ(HeardUntil("complete"), (std::vector<std::string>{"INIT", "complete"}));
}

TEST_F(InstallDownloadStage, AStopThroughTheJobEndsTheStageAsCancelled) {
  // At 20000 bytes per second the first archive needs about 100 s, long enough for the stop to
  // land in the middle of it.
  ScriptList(2'000'000, 1000);
  range_server::Faults faults;
  faults.throttle_bytes_per_second = 20'000;
  server_->SetFaults(faults);
  const std::u16string product_key = u"SOFTWARE\\Corvane\\Nuvarel";
  EXPECT_TRUE(base::RegWriteString(HKEY_LOCAL_MACHINE, product_key, u"InstallPath", u"C:\\Nuvarel"));
  EXPECT_TRUE(base::RegWriteString(HKEY_CURRENT_USER, product_key, u"Version", u"x"));
  auto job = std::make_shared<PlainInstall>();
  auto stage = std::async(std::launch::async, [job] { return job->DownloadStage(); });
  // Waits until the download is under way; an earlier stop would not exercise a running transfer.
  ASSERT_TRUE(server_->WaitForRequests(2, 30000));
  job->Stop();
  // The stage may still be cleaning up when Stop returns, so its end is awaited. The limit of 60 s
  // is below the 100 s of the full transfer, so a stage that ignored the stop would fail here.
  ASSERT_EQ(stage.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(stage.get(), kInstCancelled);
  EXPECT_EQ(job->stage(), InstallStage::Cancelled);
  EXPECT_EQ(GlobalConfig::GetInstance().exit_code(), kInstCancelled);
  EXPECT_EQ(HeardUntil("removed").back(), "removed");
  EXPECT_FALSE(std::filesystem::exists(Archive(1)));
  EXPECT_FALSE(std::filesystem::exists(Archive(3))) << "nothing after the stop";
  // The product keys written before the run are removed from both hives.
  EXPECT_EQ(base::RegReadString(HKEY_LOCAL_MACHINE, product_key, u"InstallPath", u"gone"), u"gone");
  // The last argument is the fallback for a value that cannot be read, so getting "gone" back
  // shows that the value no longer exists.
  EXPECT_EQ(base::RegReadString(HKEY_CURRENT_USER, product_key, u"Version", u"gone"), u"gone");
}

}  // namespace
