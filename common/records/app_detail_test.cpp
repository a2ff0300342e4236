/*
 * Checks the app description's JSON form by exact text, by round trips and by a table of accepted
 * and refused inputs. The last test looks at the layout of the request body that carries an
 * environment record.
 */
#include "common/records/app_detail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/records/app_info_request.h"

namespace {

using nlohmann::json;

// The exact text can be compared because the library's default object keeps its keys sorted by
// name, whatever order they were assigned in.
TEST(AppDetail, WritesOptionalKeysOnlyWhenSet) {
  AppDetail bare{"com.a", "A", "https://i/a.png", "https://i/d.png", 3, {}, {}, {}};
  const std::string text = json(bare).dump();
  EXPECT_EQ(text, R"({"app_name":"A","downloader_icon":"https://i/d.png","game_type":3,"icon":"https://i/a.png",)"
                  R"("pkg_name":"com.a"})");
  const auto back = json::parse(text).get<AppDetail>();
  EXPECT_EQ(back, bare);
  EXPECT_FALSE(back.developer || back.size || back.editor_intro);

  AppDetail full = bare;
  full.developer = "Dev";
  full.size = "1.2G";
  // An empty string is still a set value: it must be written and come back as set, not as nullopt.
  full.editor_intro = "";
  EXPECT_EQ(json::parse(json(full).dump()).get<AppDetail>(), full);
}

TEST(AppDetail, ReaderCases) {
  // Holds the four text keys without braces, so each case can append its own game_type or leave it
  // out.
  const std::string base = R"("pkg_name":"p","app_name":"n","icon":"i","downloader_icon":"d")";
  struct Case {
    std::string text;
    std::optional<int32_t> game_type;  // none: the read fails
  };
  const Case cases[] = {
      {"{" + base + R"(,"game_type":7})", 7},
      {"{" + base + R"(,"game_type":7.9})", 7},
      {"{" + base + R"(,"game_type":-7.9})", -7},
      {"{" + base + R"(,"game_type":1e300})", std::nullopt},
      {"{" + base + R"(,"game_type":"7"})", std::nullopt},
      {"{" + base + R"(,"game_type":true})", std::nullopt},
      {"{" + base + "}", std::nullopt},
      {"{" + base + R"(,"game_type":1,"developer":5})", std::nullopt},
      {"{" + base + R"(,"game_type":1,"size":null})", std::nullopt},
      {R"({"pkg_name":"p","app_name":"n","icon":"i","game_type":1})", std::nullopt},
      {R"({"pkg_name":"p","app_name":1,"icon":"i","downloader_icon":"d","game_type":1})", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    AppDetail detail;
    bool ok = true;
    // json::exception is the base of the library's parse, type and range errors, so 1e300 and "7"
    // both count as a failed read.
    try {
      detail = json::parse(c.text).get<AppDetail>();
    } catch (const json::exception&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.game_type.has_value()) << c.text;
    if (ok && c.game_type) {
      EXPECT_EQ(detail.game_type, *c.game_type) << c.text;
    }
  }
}

TEST(AppInfoRequest, EnvInfoComesFirst) {
  const std::string text = json(AppInfoRequest{"com.x", EnvInfo{}}).dump();
  // With position 0, rfind can match only at the start, which makes this a prefix check.
  EXPECT_EQ(text.rfind(R"({"env_info":{)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(},"pkg_name":"com.x"})"), std::string::npos) << text;
}

}  // namespace
