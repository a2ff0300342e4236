/*
 * Runs GetAppDetail against a local web server and a Configs.db under a scoped root, and tells its
 * sources apart by counting the requests that arrive and by planting or reading rows directly. The
 * memory cache lasts as long as the process, so the tests rely on com.tide not having been fetched
 * before they start.
 */
#include "common/data/app_detail_fetcher.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base/registry.h"
#include "common/env/multi_inst.h"
#include "common/sqlite/sqlite_database.h"
#include "platform/files/folder_maker.h"
#include "platform/machine/root_dir.h"
#include "testing/scoped_root.h"
#include "testing/web_api_server/local_web_api.h"

namespace {

using testing_support::ScriptedReply;

const std::string kPath = "/pc_wuk_client/dider_get_app_detail";
// Compared byte for byte with the stored row, so it must stay in the form the JSON library dumps:
// no spaces, keys in alphabetical order.
const std::string kDetail =
    R"({"app_name":"Tide","downloader_icon":"https://i/d.png","game_type":2,"icon":"https://i/t.png",)"
    R"("pkg_name":"com.tide"})";

// This is not about the request's limit: every post gets its answer however
// busy the machine is.
constexpr uint32_t kDetailRoomMs = 60000;

// Takes the apps object as JSON text: "{}" gives {"code":0,"data":{"apps":{}}}, a valid reply
// without any app.
std::string Reply(const std::string& apps) { return R"({"code":0,"data":{"apps":)" + apps + "}}"; }

class AppDetailFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::root::EnsureLayout());
    ASSERT_TRUE(api_.ok());
    MultiInst::GetInstance().Init(u"Nuvarel");
  }

  static std::optional<std::string> StoredRow(const std::string& package) {
    config_table::ConfigTable table(GetConfigsDbPath());
    const auto row = table.Get(AppDetailCacheKey(package));
    if (!row) return std::nullopt;
    EXPECT_FALSE(row->encrypt);
    EXPECT_TRUE(row->json_data.empty());
    return row->value;
  }
  // Writes past the memory cache, so the next GetAppDetail for the package still has to ask the
  // server before this row can count.
  static void StoreRow(const std::string& package, const std::string& value) {
    config_table::ConfigTable table(GetConfigsDbPath());
    ASSERT_TRUE(table.Set(ConfigRecord{AppDetailCacheKey(package), value, false, ""}));
  }

  // Must stay declared before api_, whose initializer uses its path; it is also destroyed after
  // it.
  testing_support::ScopedRoot root_;
  testing_support::LocalWebApi api_{root_.path()};
};

TEST_F(AppDetailFetch, AFetchFillsBothCachesAndTheSecondCallStaysHome) {
  api_.production().Script(kPath, ScriptedReply::Body(Reply(R"({"com.tide":)" + kDetail + "}")));
  const auto first = GetAppDetail("com.tide", kDetailRoomMs);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app_name, "Tide");
  EXPECT_EQ(first->game_type, 2);
  // The reply has no developer key, which leaves the field unset rather than making the record
  // unusable.
  EXPECT_FALSE(first->developer);
  EXPECT_EQ(GetAppDetail("com.tide", kDetailRoomMs), first);

  const auto requests = api_.production().Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto body = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(body["pkg_name"], "com.tide");
  EXPECT_TRUE(body["env_info"].is_object());
  EXPECT_EQ(requests[0].Header("Raz-Access-Businessid"), "pc_wuk");
  // The row holds the record's compact JSON, without the unset keys.
  EXPECT_EQ(StoredRow("com.tide"), kDetail);
  EXPECT_EQ(AppDetailCacheKey("com.tide"), "nuvarel.com.tide.fetcher.cache.app_detail");
}

TEST_F(AppDetailFetch, AnUnusableReplyFallsBackToTheStoredRowEachTime) {
  StoreRow("com.tide", kDetail);
  struct Case {
    const char* name;
    std::string reply;
  };
  // Each reply fails at a different point: the first two lead to a null record, "<html>" fails to
  // parse, the fourth fails in the conversion and the list fails when subscripted by name.
  const Case cases[] = {
      {"app missing", Reply(R"({"com.other":)" + kDetail + "}")},
      {"no apps", R"({"code":0,"data":{}})"},
      {"not JSON", "<html>"},
      {"record lacks a key", Reply(R"({"com.tide":{"pkg_name":"com.tide"}})")},
      {"data is a list", R"({"data":[1]})"},
  };
  // Goes from 1 to 5 over the five cases; a result kept in memory would leave the server's count
  // behind.
  size_t expected_requests = 0;
  for (const auto& c : cases) {
    api_.production().Script(kPath, ScriptedReply::Body(c.reply));
    const auto detail = GetAppDetail("com.tide", kDetailRoomMs);
    ASSERT_TRUE(detail) << c.name;
    EXPECT_EQ(detail->app_name, "Tide") << c.name;
    // The stored copy is not kept in memory: every call asks again.
    EXPECT_EQ(api_.production().Requests().size(), ++expected_requests) << c.name;
  }
}

TEST_F(AppDetailFetch, FailedTransfersAndBadRowsGiveNothing) {
  // The row is good, so an empty result below shows that it was not consulted.
  StoreRow("com.tide", kDetail);
  // A failed transfer does not read the stored copy.
  api_.production().Script(kPath, ScriptedReply::Body(Reply(R"({"com.tide":)" + kDetail + "}"), 500));
  EXPECT_FALSE(GetAppDetail("com.tide", kDetailRoomMs));
  // An empty body counts as a failed transfer too; had it gone on to the parser, the parse error
  // would have led to the stored row.
  api_.production().Script(kPath, ScriptedReply::Body(""));
  EXPECT_FALSE(GetAppDetail("com.tide", kDetailRoomMs));

  // A stored copy without a required key does not read back.
  api_.production().Script(kPath, ScriptedReply::Body(Reply("{}")));
  // Lacks downloader_icon, which kDetail has. The reply without apps is what sends the call on to
  // this row.
  StoreRow("com.bad", R"({"app_name":"B","game_type":1,"icon":"i","pkg_name":"com.bad"})");
  EXPECT_FALSE(GetAppDetail("com.bad", kDetailRoomMs));
  EXPECT_FALSE(GetAppDetail("com.none", kDetailRoomMs));

  // An empty name must return before anything is sent, so the count may not move.
  const size_t before = api_.production().Requests().size();
  EXPECT_FALSE(GetAppDetail("", kDetailRoomMs));
  EXPECT_EQ(api_.production().Requests().size(), before);
}

TEST_F(AppDetailFetch, ApiDebugModeAsksTheTestHostOnItsOwnPath) {
  // Has to be set before the fetch: WebApiUrl then chooses the second of the two paths it is
  // given, and the test host with it.
  ASSERT_TRUE(base::RegWriteQword(HKEY_CURRENT_USER, u"SOFTWARE\\Corvane\\Nuvarel", u"api_debug_mode", 1));
  api_.test().Script("/pc_wuk/dider_get_app_detail", ScriptedReply::Body(Reply(R"({"com.tide":)" + kDetail + "}")));
  EXPECT_TRUE(GetAppDetail("com.tide", kDetailRoomMs));
  EXPECT_TRUE(api_.production().Requests().empty());
}

}  // namespace
