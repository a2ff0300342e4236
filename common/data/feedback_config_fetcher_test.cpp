/*
 * Checks the support-group fetch against a local web server: the defaults with and without a
 * deployment override, the fields taken from good and bad replies, and the request that goes out.
 * The fixture's tests script a reply for the recall path, run the fetch, then look at the result,
 * the recorded requests or the log file. Because deployment::Get keeps its settings for the life
 * of the process, each test does its work only when AloneInItsProcess agrees.
 */
#include "common/data/feedback_config_fetcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "common/data/wuk_recall_fetcher.h"
#include "common/env/multi_inst.h"
#include "common/log/logger.h"
#include "farsel_sdk/src/report/farsel_client.h"
#include "platform/files/folder_maker.h"
#include "platform/files/fs.h"
#include "platform/files/special_folders.h"
#include "platform/machine/root_dir.h"
#include "testing/own_process.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/local_web_api.h"

namespace {

using nlohmann::json;
using testing_support::ScriptedReply;

const std::string kFeedbackConfigPath = "/pcwukopen/dider_recall";

class SupportGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(api_.ok());
    // The names given here and in the Start call below come back in the path that Log reads, so
    // they must change together.
    MultiInst::GetInstance().Init(u"Nuvarel");
    Logger::GetInstance()->Start("support_group_test", std::ios_base::app);
  }

  // Stops the logger before reading its file, so call it after the last fetch whose lines matter.
  // The text is empty when the path has no host form.
  static std::string Log() {
    Logger::GetInstance()->Stop();
    const auto path =
        platform::fs::ToHostPath(platform::special_folders::TempPath() + u"Corvane\\Nuvarel\\support_group_test.log");
    return path ? testing_support::ReadHostFile(*path) : std::string();
  }

  // A recall reply carrying `content` (a JSON text) as the support value.
  static std::string Reply(const std::string& content) {
    // The triple braces make an array holding one object. Reply("[]") gives
    // {"queue":[{"items":[{"fieldS":{"content":"[]"}}]}]}, with the content as a string and not as
    // a nested array.
    return json{{"queue", {{{"items", {{{"fieldS", {{"content", content}}}}}}}}}}.dump();
  }

  // Must stay declared before api_, which is built from its path and destroyed before it.
  testing_support::ScopedRoot root_;
  testing_support::LocalWebApi api_{root_.path()};
};

// The expected values are spelled out here, so a change of the compiled support group has to be
// made in this test too.
TEST(SupportGroupDefaults, ComeFromTheDeploymentSettings) {
  if (!testing_support::AloneInItsProcess()) return;  // the deployment settings are read once a process
  testing_support::ScopedRoot root;
  const KovoGroupCfg compiled;
  EXPECT_EQ(compiled.kovo_number, "681204937");
  EXPECT_EQ(compiled.kovo_group_link,
            "http://join.kovo-chat.com/group/invite?v=1027&k=R2hT-xqPwmaLsNbuVe8KtYj6zAc3DfGo"
            "&auth=Hq4ZLmW9vNtB%2FyPd0RcS7kEwUj3Ga%2BXo6fQiVn8TsKh1YrMe5Cz2OpDb9Jl4AuFgIx&verify=0&group=681204937");
}

TEST(SupportGroupDefaults, ADeploymentReplacesThem) {
  if (!testing_support::AloneInItsProcess()) return;  // the deployment settings are read once a process
  testing_support::ScopedRoot root;
  // The override must exist before the first KovoGroupCfg is built, because that constructor's
  // call to deployment::Get fixes the settings.
  testing_support::ScopedDeployment deployment(
      root.path() / "deployment.json",
      json{{"support_group", {{"number", "123456789"}, {"link", "https://chat.example/join?group=123456789"}}}});
  const KovoGroupCfg cfg;
  EXPECT_EQ(cfg.kovo_number, "123456789");
  EXPECT_EQ(cfg.kovo_group_link, "https://chat.example/join?group=123456789");
}

TEST_F(SupportGroup, RepliesFieldByField) {
  if (!testing_support::AloneInItsProcess()) return;  // the deployment settings are read once a process
  // Taken before any fetch, so the fallback cases compare with whatever the deployment gives and
  // not with fixed text.
  const KovoGroupCfg defaults;
  const std::string link = "https://chat.example/g/42";
  struct Case {
    const char* name;
    std::string reply;
    std::string number;
    std::string group_link;
  };
  // The number decides first: when it is quoted, negative or fractional, the link falls back too,
  // even a good one. A missing or non-web link costs only the link, and the number 7 is still
  // taken. A float counts when it is whole: 123.0 gives "123", while 1.5 gives the defaults.
  const Case cases[] = {
      {"good", Reply(R"([{"kovo_number":424242424,"kovo_group_link":"https://chat.example/g/42"}])"), "424242424",
       link},
      {"floating number", Reply(R"([{"kovo_number":123.0,"kovo_group_link":"https://chat.example/g/42"}])"), "123",
       link},
      {"number in quotes", Reply(R"([{"kovo_number":"424242424","kovo_group_link":"https://x/y"}])"),
       defaults.kovo_number, defaults.kovo_group_link},
      {"link missing", Reply(R"([{"kovo_number":7}])"), "7", defaults.kovo_group_link},
      {"link not a web link", Reply(R"([{"kovo_number":7,"kovo_group_link":"file:///etc/passwd"}])"), "7",
       defaults.kovo_group_link},
      {"fraction", Reply(R"([{"kovo_number":1.5,"kovo_group_link":"https://chat.example/g/42"}])"),
       defaults.kovo_number, defaults.kovo_group_link},
      {"negative number", Reply(R"([{"kovo_number":-5,"kovo_group_link":"https://chat.example/g/42"}])"),
       defaults.kovo_number, defaults.kovo_group_link},
      {"negative floating number", Reply(R"([{"kovo_number":-5.0,"kovo_group_link":"https://chat.example/g/42"}])"),
       defaults.kovo_number, defaults.kovo_group_link},
      {"empty array", Reply("[]"), defaults.kovo_number, defaults.kovo_group_link},
      {"content not JSON", Reply("nope"), defaults.kovo_number, defaults.kovo_group_link},
      {"no queue", R"({"other":1})", defaults.kovo_number, defaults.kovo_group_link},
      {"queue of the wrong kind", R"({"queue":{"items":1}})", defaults.kovo_number, defaults.kovo_group_link},
      {"not JSON", "<html>", defaults.kovo_number, defaults.kovo_group_link},
  };
  for (const auto& c : cases) {
    api_.production().Script(kFeedbackConfigPath, ScriptedReply::Body(c.reply));
    const KovoGroupCfg cfg = FetchKovoGroupCfg("");
    EXPECT_EQ(cfg.kovo_number, c.number) << c.name;
    EXPECT_EQ(cfg.kovo_group_link, c.group_link) << c.name;
  }
  // The body would parse, so it is the status that fails this request. The number alone cannot
  // show that, as "[]" gives the default as well; the log line with http_code 503 does.
  api_.production().Script(kFeedbackConfigPath, ScriptedReply::Body(Reply("[]"), 503));
  EXPECT_EQ(FetchKovoGroupCfg("").kovo_number, defaults.kovo_number);

  const std::string log = Log();
  // The three lines come from different stages. "<html>" and the queue of the wrong kind fail
  // inside FetchWukRecall, the 503 fails before any parsing, and the content "nope" gets through
  // the recall and fails only in FetchKovoGroupCfg.
  EXPECT_NE(log.find("[FetchWukRecall]: json parse fail, message: "), std::string::npos) << log;
  EXPECT_NE(log.find("[FetchWukRecall]: curl request fail, error_code: 0, http_code: 503"), std::string::npos) << log;
  EXPECT_NE(log.find("[FetchKovoGroupCfg]: FetchKovoGroupCfg json parse error, "), std::string::npos) << log;
}

// The fake backend's recall reply (what the demo shows) is one the fetcher
// takes: its support group replaces the built-in one.
TEST_F(SupportGroup, TheFakeBackendsReplyIsTaken) {
  if (!testing_support::AloneInItsProcess()) return;  // the deployment settings are read once a process
  const std::string fixture = testing_support::ReadHostFile(std::filesystem::path(NUVAREL_SOURCE_DIR) / "testing" /
                                                            "fake_backend" / "fixtures" / "web_api" / "recall.json");
  // Stops here on an empty fixture, which would otherwise show up below as a puzzling mismatch
  // with the defaults.
  ASSERT_FALSE(fixture.empty());
  api_.production().Script(kFeedbackConfigPath, ScriptedReply::Body(fixture));
  const KovoGroupCfg cfg = FetchKovoGroupCfg("");
  // Both values differ from the compiled ones, so a fetch that fell back to the defaults cannot
  // pass.
  EXPECT_EQ(cfg.kovo_number, "100200300");
  EXPECT_EQ(cfg.kovo_group_link, "https://127.0.0.1/join?group=100200300");
}

TEST_F(SupportGroup, TheRecallRequest) {
  if (!testing_support::AloneInItsProcess()) return;  // the deployment settings are read once a process
  // Only the recorded requests matter in this test; the reply just has to be well formed.
  api_.production().Script(kFeedbackConfigPath, ScriptedReply::Body(Reply("[]")));
  FetchKovoGroupCfg("");
  FetchKovoGroupCfg("install_fail");
  const auto requests = api_.production().Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request is the one with the empty scene, the second the one with "install_fail".
  const auto& r = requests[0];
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.Header("Raz-Access-Businessid"), "wukpcclient");
  const json body = json::parse(r.body);
  // Compact, keys in order.
  EXPECT_EQ(body.dump(), r.body);
  EXPECT_EQ(body["condition"]["bid"], "wukpcclient");
  // The empty scene goes out as "unkown", spelled exactly so, and the error code as the text "0",
  // not as a number.
  EXPECT_EQ(body["condition"]["listS"],
            json::parse(R"({"error_code":{"repStr":["0"]},"scene":{"repStr":["unkown"]}})"));
  EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
  EXPECT_EQ(body["reqHead"]["expSceneIds"], json::array({"92403"}));
  EXPECT_EQ(body["reqHead"]["userInfo"]["guid"], FarselClient::FarselDeviceId());
  const std::string id = body["reqHead"]["requestId"];
  // regex_match must cover the whole string, so braces around the GUID or lower-case digits fail.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
  const json second = json::parse(requests[1].body);
  EXPECT_EQ(second["condition"]["listS"]["scene"]["repStr"], json::array({"install_fail"}));
  // Each request makes its own id, even within one process.
  EXPECT_NE(second["reqHead"]["requestId"], body["reqHead"]["requestId"]);
}

TEST_F(SupportGroup, ARecallWithoutThePathGivesNull) {
  if (!testing_support::AloneInItsProcess()) return;  // the deployment settings are read once a process
  // Walking the empty queue fills in what is missing: element 0 becomes null, then an object with
  // "items", then an array, and "fieldS" ends as null.
  api_.production().Script(kFeedbackConfigPath, ScriptedReply::Body(R"({"queue":[]})"));
  const auto value = data::FetchWukRecall("Cmd", "bid", json::object());
  // The optional holds a value, which is how a reply without the path differs from a failed
  // request.
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->is_null());
  api_.production().Script(kFeedbackConfigPath,
                           ScriptedReply::Body(R"({"queue":[{"items":[{"fieldS":{"x":[1,2]}}]}]})"));
  // "fieldS" comes back as it stands, whatever its members are; looking for "content" is left to
  // the caller.
  EXPECT_EQ(data::FetchWukRecall("Cmd", "bid", json::object()), json::parse(R"({"x":[1,2]})"));
}

}  // namespace
