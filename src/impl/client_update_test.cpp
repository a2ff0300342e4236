// The component list: the client-update request against a local web API,
// the OEM cache of SDK-started runs, the selection of components, the
// retries with their fallback, and stops that end a stalled request.
#include "src/impl/client_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base/registry.h"
#include "common/sqlite/oem_table.h"
#include "src/global_config.h"
#include "src/impl/install.h"
#include "src/impl/web_api_test_fixture.h"

namespace {

using nlohmann::json;
using testing_support::ScriptedReply;

const std::string kClientUpdatePath = "/v3/dider_client_update";

// An Install whose stage a test sets.
class TestInstall : public Install {
 public:
  // The weak_ptr is empty, so the job has no notification target and a test needs to supply none.
  TestInstall() : Install(std::weak_ptr<IInstallNotify>()) {}
  using Install::SetStage;
};

// Name, url and version are derived from the type, so type 3 gives "c3" and "1.2.3". The size is
// the caller's, which lets a test tell by the byte count which list a job took.
json ComponentJson(int32_t type, uint64_t size) {
  return {{"size", size},
          {"type", type},
          {"name", "c" + std::to_string(type)},
          {"url", "https://cdn.example/c" + std::to_string(type) + ".7z"},
          {"md5", "00112233445566778899aabbccddeeff"},
          {"version", "1.2." + std::to_string(type)}};
}

std::string Reply(const std::vector<std::pair<int32_t, uint64_t>>& components,
                  std::optional<std::string> exp_id = std::nullopt) {
  // json::array() makes the list an array even when nothing is pushed, so Reply({}) yields
  // "components":[] and tests an empty list, not a missing or null one.
  json data = {{"version", "5.6.7.8"}, {"components", json::array()}};
  for (const auto& [type, size] : components) data["components"].push_back(ComponentJson(type, size));
  // An absent exp_id leaves the key out, while an empty string writes the key with an empty value;
  // the experiment test needs both forms.
  if (exp_id) data["exp_id"] = *exp_id;
  return json{{"code", 0}, {"data", data}}.dump();
}

std::vector<int32_t> Types(const std::vector<data::Component>& components) {
  std::vector<int32_t> types;
  for (const auto& c : components) types.push_back(c.type);
  return types;
}

class ClientUpdate : public install_test::WebApiTest {
 protected:
  // GlobalConfig is shared by the whole process, so the fields that tests change are set again
  // before each one. With these values, neither a full install nor a matching engine or client
  // type, selection keeps type 1 only.
  void SetUp() override {
    WebApiTest::SetUp();
    GlobalConfig& config = GlobalConfig::GetInstance();
    config.install_config.channel_id = 2100100046;
    config.install_config.client_type = -1;
    config.engine_type = 0;
    config.full_install = false;
    config.sdk_product.clear();
  }

  // Pauses asked for, without waiting.
  web_api::RequestControl Recording() {
    // The sleeper captures the fixture, so the control must not outlive the test. It returns at
    // once, which makes 15 failed tries cost no waiting.
    web_api::RequestControl control;
    control.sleeper = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    return control;
  }

  std::vector<std::chrono::milliseconds> pauses_;
};

TEST(ComponentSelection, KeepsWhatTheInstallNeedsOrderedByType) {
  struct Case {
    const char* name;
    bool full_install;
    int32_t engine_type;
    int32_t client_type;
    std::vector<int32_t> expected;
  };
  // The reply lists 4, 1, 3, 2, 12, 7, 1.
  const std::vector<int32_t> reply = {4, 1, 3, 2, 12, 7, 1};
  // Type 1 appears twice in the reply and twice in each expected list: selection filters and sorts
  // but does not remove duplicates. Types 2, 7 and 12 survive only the full install.
  const std::vector<Case> cases = {
      {"client only", false, 0, -1, {1, 1}},
      {"engine type 1 adds the image", false, 1, -1, {1, 1, 3}},
      {"engine type 2 adds the runtime", false, 2, -1, {1, 1, 4}},
      {"client type 4 adds the runtime", false, 0, 4, {1, 1, 4}},
      {"full install keeps all", true, 0, -1, {1, 1, 2, 3, 4, 7, 12}},
  };
  for (const auto& c : cases) {
    std::vector<data::Component> components;
    for (int32_t type : reply) {
      // Only the type is set, because selection and sorting read no other field of the component.
      data::Component component;
      component.type = type;
      components.push_back(component);
    }
    EXPECT_EQ(Types(SelectComponents(components, c.full_install, c.engine_type, c.client_type)), c.expected) << c.name;
  }
}

TEST_F(ClientUpdate, ReplyBecomesTheJobsListOnce) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  config.engine_type = 1;
  // The list is out of order and holds types that engine type 1 does not need, so filtering,
  // sorting and the byte total are all exercised by one reply.
  production_->Script(kClientUpdatePath, ScriptedReply::Body(Reply({{4, 400}, {1, 100}, {3, 300}, {2, 200}}, "exp-7")));
  auto job = std::make_shared<TestInstall>();
  job->SetStage(InstallStage::DownloadBegin);
  ASSERT_TRUE(job->RequestComponentInfo());
  EXPECT_EQ(Types(job->components()), (std::vector<int32_t>{1, 3}));
  // 100 for type 1 plus 300 for type 3; the 400 and 200 of the dropped types are not counted.
  EXPECT_EQ(job->total_bytes(), 400u);
  EXPECT_EQ(config.install_config.nuvarel_main_version, "5.6.7.8");
  EXPECT_EQ(config.GetExperimentId(), "exp-7");
  EXPECT_FALSE(job->from_oem_cache());

  // A second call sends nothing.
  EXPECT_TRUE(job->RequestComponentInfo());
  // Read after both calls, so a count of one shows that the second call was answered from the list
  // the job already held.
  const auto requests = production_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(test_host_->Requests().empty());
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.Header("Raz-Access-Businessid"), "pc_wuk");
  const json body = json::parse(request.body);
  // Parsing and dumping again gives sorted keys and no spaces, so equality holds only if the body
  // was sent in that same form.
  EXPECT_EQ(request.body, body.dump()) << "compact, keys in order";
  EXPECT_EQ(body["scene"], 2);
  EXPECT_EQ(body["oem_type"], 0);
  EXPECT_EQ(body["supply_channel"], 2100100046u);
  EXPECT_EQ(body["guid"], GetGuidParam());
  EXPECT_EQ(body["guid"], request.Header("Raz-Access-Guid"));
  EXPECT_TRUE(body["env_info"].is_object());
  EXPECT_EQ(body.size(), 5u);
  // The log line prints the posted body after "header:", which is why the request's body is
  // searched for there.
  EXPECT_NE(Log().find("url:" + production_->Url(kClientUpdatePath) + " header:" + request.body + " body:"),
            std::string::npos);
}

TEST_F(ClientUpdate, ExperimentIdIsEmptyUnlessTheReplyNamesOne) {
  struct Case {
    std::optional<std::string> exp_id;
    std::string expected;
  };
  const std::vector<Case> cases = {{std::nullopt, "Empty"}, {"", "Empty"}, {"e1", "e1"}};
  for (const auto& c : cases) {
    // Each round takes a new job, since a job that already has its list sends no further request
    // and would not see the new reply.
    production_->Script(kClientUpdatePath, ScriptedReply::Body(Reply({{1, 5}}, c.exp_id)));
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::DownloadBegin);
    ASSERT_TRUE(job->RequestComponentInfo());
    EXPECT_EQ(GlobalConfig::GetInstance().GetExperimentId(), c.expected);
  }
}

TEST_F(ClientUpdate, InstallChannelIdReplacesTheChannelUnlessDefault) {
  // The high half is set on purpose: the request must carry only the low 32 bits, here 555.
  GlobalConfig::GetInstance().install_config.channel_id = (7ull << 32) | 555;
  const std::u16string key = MultiInst::GetInstance().GetComponentKey(0);
  struct Case {
    const char* name;
    std::optional<uint64_t> registry;
    uint32_t expected;
  };
  // The order matters. "absent" must come first, because the loop never deletes the value and each
  // written one stays in the registry for the rounds after it.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 555},
      {"the default", 2100100046, 555},
      {"the default in the low bits", (1ull << 32) | 2100100046, 555},
      {"another", 42, 42},
  };
  production_->Script(kClientUpdatePath, ScriptedReply::Body(Reply({{1, 5}})));
  for (const auto& c : cases) {
    if (c.registry) {
      ASSERT_TRUE(base::RegWriteQword(HKEY_LOCAL_MACHINE, key, u"InstallChannelId", *c.registry));
    }
    ASSERT_TRUE(RequestClientUpdateInfo(Recording())) << c.name;
    ASSERT_FALSE(production_->Requests().empty()) << c.name;
    // The requests of all rounds accumulate, so back() is the one this round sent.
    EXPECT_EQ(json::parse(production_->Requests().back().body)["supply_channel"], c.expected) << c.name;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("Use debug channel id:"), std::string::npos);
}

TEST_F(ClientUpdate, SdkRunsReadAndWriteBackTheOemCache) {
  GlobalConfig& config = GlobalConfig::GetInstance();
  const uint64_t channel = 2100100046;
  // The key is made from the same channel that SetUp puts into the configuration; with another one
  // the job would not find the stored row.
  const std::string key = oem::ClientUpdateInfoKey(channel);
  // Stored with its keys out of order and spaces, so a write-back shows.
  const std::string stored =
      R"({"version": "4.0.0.1", "components": [{"type": 1, "size": 9, "name": "n", "url": "u", "md5": "m", "version": "v"}]})";
  production_->Script(kClientUpdatePath, ScriptedReply::Body(Reply({{1, 100}})));

  {
    // Not started by the SDK: the cache is neither read nor written.
    oem::OemTable table;
    ASSERT_TRUE(table.Set({key, stored, false, ""}));
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::DownloadBegin);
    ASSERT_TRUE(job->RequestComponentInfo());
    EXPECT_EQ(job->total_bytes(), 100u);
    EXPECT_EQ(production_->Requests().size(), 1u);
    // Still the unsorted text with spaces, so the run did not write the row back.
    EXPECT_EQ(table.Get(key)->value, stored);
  }
  // A non-empty sdk_product is what makes the following jobs count as started by the SDK.
  config.sdk_product = "sdk-x";
  {
    // Started by the SDK with a cached list: no request, the list written back.
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::DownloadBegin);
    ASSERT_TRUE(job->RequestComponentInfo());
    // 9 is the size in the cached row, while the server's reply would give 100.
    EXPECT_EQ(job->total_bytes(), 9u);
    EXPECT_EQ(config.install_config.nuvarel_main_version, "4.0.0.1");
    EXPECT_EQ(production_->Requests().size(), 1u);
    oem::OemTable table;
    // The expected text is the stored list parsed and dumped again. It differs from the stored
    // text in spacing, so a row that was left alone would fail here.
    EXPECT_EQ(table.Get(key)->value, json(*oem::ParseClientUpdateInfo(stored)).dump());
  }
  {
    // Install only: the cache is the only source, and the job says so.
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::InstallBegin);
    ASSERT_TRUE(job->RequestComponentInfo());
    EXPECT_TRUE(job->from_oem_cache());
  }
  {
    // Started by the SDK without a cached list: asked, then cached.
    oem::OemTable table;
    // With the row gone, the job has to ask the server, which brings the request count from 1 to
    // 2.
    table.Delete(key);
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::DownloadBegin);
    ASSERT_TRUE(job->RequestComponentInfo());
    EXPECT_EQ(production_->Requests().size(), 2u);
    EXPECT_EQ(table.GetClientUpdateInfo(channel)->components.at(0).size, 100u);
  }
  {
    // Install only without a cached list, or outside an SDK run: no list.
    oem::OemTable table;
    table.Delete(key);
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::InstallBegin);
    // The run still counts as SDK-started here, but the row is deleted and this stage does not
    // turn to the server.
    EXPECT_FALSE(job->RequestComponentInfo());
    config.sdk_product.clear();
    // Now the reverse: the row exists, but the run is no longer an SDK run, so the cache is not
    // consulted.
    ASSERT_TRUE(table.Set({key, stored, false, ""}));
    EXPECT_FALSE(job->RequestComponentInfo());
    job->SetStage(InstallStage::Start);
    EXPECT_FALSE(job->RequestComponentInfo());
  }
  // The two requests are the first block's and the one made after the row was deleted; the
  // install-only jobs and the Start stage added none.
  EXPECT_EQ(production_->Requests().size(), 2u);
  Log();
}

TEST_F(ClientUpdate, UnusableRepliesGiveNoListAndReportSix) {
  struct Case {
    const char* name;
    std::string body;
    std::string logged;
  };
  // Each body fails at a different step: the check for an empty list, the parser, the check that
  // "data" is an object, and the reading of the record. The last one has an empty list too, but
  // the missing version throws first.
  const std::vector<Case> cases = {
      {"empty list", Reply({}), "json parse fail, components empty"},
      {"not json", "<html>", "json parse fail, [json.exception.parse_error"},
      {"no data", R"({"code":0})", "json parse fail, [json.exception.type_error.302] type must be object, but is null"},
      {"no version", R"({"data":{"components":[]}})", "json parse fail, [json.exception.out_of_range"},
  };
  for (const auto& c : cases) {
    // Events would otherwise add up over the rounds, and the check for exactly one error would
    // fail from the second case on.
    nuvarel_report::Reporter::GetInstance()->ClearEvents();
    production_->Script(kClientUpdatePath, ScriptedReply::Body(c.body));
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::DownloadBegin);
    EXPECT_FALSE(job->RequestComponentInfo()) << c.name;
    EXPECT_TRUE(job->components().empty());
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u) << c.name;
    EXPECT_EQ(errors[0].params.at("error_code"), "6");
    // Code 6 is reported without details, so the detail code keeps its default of 0.
    EXPECT_EQ(errors[0].params.at("detail_code_0"), "0");
  }
  const std::string log = Log();
  for (const auto& c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << "\n" << log;
}

TEST_F(ClientUpdate, FifteenFailedTriesThenTheFallbackTransport) {
  // HTTP 200 with an empty body is a failed try, over either transport.
  production_->Script(kClientUpdatePath, ScriptedReply::Body("", 200));
  EXPECT_FALSE(RequestClientUpdateInfo(Recording()));
  const auto requests = production_->Requests();
  // 15 tries over libcurl and one over the fallback. The User-Agent tells the two transports apart
  // below.
  ASSERT_EQ(requests.size(), 16u);
  for (size_t i = 0; i < 15; ++i) EXPECT_NE(requests[i].Header("User-Agent"), "nuvarel_install") << i;
  EXPECT_EQ(requests[15].Header("User-Agent"), "nuvarel_install");
  EXPECT_EQ(requests[15].body, requests[0].body);
  // There are 15 pauses, not 14: the last failed try is followed by one as well, before the
  // fallback starts.
  EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>(15, std::chrono::milliseconds(2000)));
  const auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].params.at("error_code"), "1");
  // Detail codes 0 and 1 are libcurl's HTTP status and error, 2 and 3 those of the fallback. The
  // errors are 0 because both transfers completed; only the empty body made them fail.
  EXPECT_EQ(errors[0].params.at("detail_code_0"), "200");
  EXPECT_EQ(errors[0].params.at("detail_code_1"), "0");
  EXPECT_EQ(errors[0].params.at("detail_code_2"), "200");
  EXPECT_EQ(errors[0].params.at("detail_code_3"), "0");

  const std::string log = Log();
  const std::string url = production_->Url(kClientUpdatePath);
  size_t at = 0;
  for (const std::string& line :
       {std::string("retry update api, http code: 200 error code: 0 url: ") + url,
        std::string("curl post error, httpcode 200, errorcode 0"),
        std::string("winhttp post error, httpcode 200, errorcode 0"), "response check fail, url:" + url,
        "response check fail, http header:" + requests[0].body, std::string("response check fail, http response:\n")}) {
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, not merely somewhere in the log.
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
}

// A failed request's lines carry the request's function name, and a large
// error page reaches the log only as its head and size.
TEST_F(ClientUpdate, FailedRequestLogsItsFunctionAndACutReply) {
  // 6 + 1048576 + 7 = 1048589 bytes, far more than the 4096 that the log keeps of a reply.
  const std::string page = "<html>" + std::string(1 << 20, 'e') + "</html>";
  production_->Script(kClientUpdatePath, ScriptedReply::Body(page, 503));
  EXPECT_FALSE(RequestClientUpdateInfo(Recording()));
  const std::string log = Log();
  const std::string url = production_->Url(kClientUpdatePath);
  EXPECT_NE(log.find("[RequestClientUpdateInfo]: retry update api, http code: 503 error code: 0 url: " + url),
            std::string::npos)
      << log.substr(0, 2000);
  // The retry line is logged inside a lambda; without the source location taken outside it, the
  // lambda's own name would appear here.
  EXPECT_EQ(log.find("[operator ()]: retry update api"), std::string::npos);
  const std::string cut = "[RequestClientUpdateInfo]: response check fail, http response:" + page.substr(0, 4096) +
                          "...(" + std::to_string(page.size()) + " bytes)\n";
  EXPECT_NE(log.find(cut), std::string::npos);
  // Holds only if none of the 16 requests puts the whole page into the log.
  EXPECT_LT(log.size(), page.size());
}

TEST_F(ClientUpdate, TheFallbackTransportsReplyIsUsed) {
  production_->Script(kClientUpdatePath, ScriptedReply::Body("unavailable", 503));
  web_api::RequestControl control = Recording();
  // The server recovers once libcurl has given up.
  control.sleeper = [this](std::chrono::milliseconds pause) {
    pauses_.push_back(pause);
    // The 15th pause follows the last libcurl try, so the new reply is in place just before the
    // fallback posts. Switching one pause earlier would let libcurl succeed.
    if (pauses_.size() == 15) production_->Script(kClientUpdatePath, ScriptedReply::Body(Reply({{1, 11}})));
  };
  const auto info = RequestClientUpdateInfo(control);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->components.at(0).size, 11u);
  const auto requests = production_->Requests();
  ASSERT_EQ(requests.size(), 16u);
  EXPECT_NE(requests[14].Header("User-Agent"), "nuvarel_install");
  EXPECT_EQ(requests[15].Header("User-Agent"), "nuvarel_install");
  // The error event is prepared when libcurl gives up but dropped once the fallback succeeds, so
  // only the log shows the failed tries.
  EXPECT_TRUE(Errors().empty());
  EXPECT_NE(Log().find("curl post error, httpcode 503, errorcode 0"), std::string::npos);
}

// A stop ends the request at once: a transfer that hangs on a server that
// accepted and never answers, as well as the pause after a failed try.
TEST_F(ClientUpdate, StopEndsTheRequestAtOnce) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  const std::vector<Case> cases = {
      {"stalled server", ScriptedReply::Delayed(Reply({{1, 5}}), std::chrono::minutes(5))},
      {"pause after a failure", ScriptedReply::Body("busy", 503)},
  };
  // The server's request list grows over both rounds, so each round waits for one more than the
  // count seen so far.
  size_t seen = 0;
  for (const auto& c : cases) {
    production_->Script(kClientUpdatePath, c.reply);
    auto job = std::make_shared<TestInstall>();
    job->SetStage(InstallStage::DownloadBegin);
    // The call blocks, so it runs on its own thread while the test stops the job. The lambda holds
    // a shared_ptr, which keeps the job alive until the call returns.
    auto result = std::async(std::launch::async, [job] { return job->RequestComponentInfo(); });
    // The stop must come after the request has reached the server; an earlier one would end the
    // job before any transfer and test neither case.
    ASSERT_TRUE(production_->WaitForRequests(seen + 1, std::chrono::seconds(60))) << c.name;
    job->Stop();
    // Far below the total limit of a post and the 15 pauses of 2 s.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.name;
    EXPECT_FALSE(result.get());
    seen = production_->Requests().size();
  }
  // One request for each case: neither a further libcurl try nor the fallback was sent after the
  // stop.
  EXPECT_EQ(seen, 2u) << "no try after a stop";
  EXPECT_TRUE(Errors().empty());
  const std::string log = Log();
  EXPECT_EQ(log.find("winhttp post error"), std::string::npos);
  EXPECT_NE(log.find("client update request stopped"), std::string::npos);
}

}  // namespace
