/*
 * Pins how the ClientUpdateInfo, AppInstallState and EnvInfo records, and the ProgressInfo nested
 * in one of them, turn into JSON and back. The round trips build a record in C++, check the
 * written text or some of its keys, then parse the dumped text and expect an equal record. Tables
 * of JSON texts cover the reading side, with inputs that must be accepted and inputs that must
 * throw. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/records/app_install_state.h"
#include "common/records/client_update_info.h"
#include "common/records/env_info.h"

namespace {

using nlohmann::json;

// Components are filled by position: size, type, name, url, md5, version. The last four are all
// texts, so a swap would still compile. The first size is 2^64 - 1, which neither a signed 64-bit
// integer nor a double can carry unchanged.
data::ClientUpdateInfo SampleList() {
  data::ClientUpdateInfo info;
  info.version = "5.10.1399.1196";
  info.exp_id = "exp-7";
  info.components = {{18446744073709551615ull, 1, "client", "https://h/c.7z", "0123abcd", "5.30.1.0"},
                     {42, 201, "quelbrin", "https://h/q.7z", "ffee", "1.0"}};
  return info;
}

TEST(ClientUpdateInfo, CompactTextAndRoundTrip) {
  const data::ClientUpdateInfo info = SampleList();
  const std::string text = json(info).dump();
  // The JSON library keeps object keys sorted, so the expected text is alphabetical whatever order
  // the members are declared or written in.
  EXPECT_EQ(text,
            "{\"components\":[{\"md5\":\"0123abcd\",\"name\":\"client\",\"size\":18446744073709551615,"
            "\"type\":1,\"url\":\"https://h/c.7z\",\"version\":\"5.30.1.0\"},{\"md5\":\"ffee\",\"name\":"
            "\"quelbrin\",\"size\":42,\"type\":201,\"url\":\"https://h/q.7z\",\"version\":\"1.0\"}],"
            "\"exp_id\":\"exp-7\",\"version\":\"5.10.1399.1196\"}");
  EXPECT_EQ(json::parse(text).get<data::ClientUpdateInfo>(), info);

  // An unset exp_id leaves its key out, while an empty component list is still written as [],
  // because the reader refuses a text without "components".
  data::ClientUpdateInfo bare;
  bare.version = "1";
  EXPECT_EQ(json(bare).dump(), "{\"components\":[],\"version\":\"1\"}");
  EXPECT_EQ(json::parse(json(bare).dump()).get<data::ClientUpdateInfo>(), bare);
}

TEST(ClientUpdateInfo, ReaderRefusesMissingAndMistypedKeys) {
  // Each text must be well-formed JSON: the parse sits inside EXPECT_THROW below, and a syntax
  // error is a json::exception too, so a typo would pass for the wrong reason. The type 4294967297
  // is 2^32 + 1, which would become a plausible 1 if it were cut to 32 bits.
  const char* const bad[] = {
      R"({"components":[]})",
      R"({"version":"1"})",
      R"({"version":1,"components":[]})",
      R"({"version":"1","exp_id":3,"components":[]})",
      R"({"version":"1","components":{}})",
      R"({"version":"1","components":[{"size":"1","type":1,"name":"","url":"","md5":"","version":""}]})",
      R"({"version":"1","components":[{"size":1,"type":true,"name":"","url":"","md5":"","version":""}]})",
      R"({"version":"1","components":[{"size":1,"type":1,"url":"","md5":"","version":""}]})",
      // Numbers of the wrong kind or range (from a web reply or OTable.db).
      R"({"version":"1","components":[{"size":-1,"type":1,"name":"","url":"","md5":"","version":""}]})",
      R"({"version":"1","components":[{"size":3.1e19,"type":1,"name":"","url":"","md5":"","version":""}]})",
      R"({"version":"1","components":[{"size":1,"type":1.5,"name":"","url":"","md5":"","version":""}]})",
      R"({"version":"1","components":[{"size":1,"type":4294967297,"name":"","url":"","md5":"","version":""}]})",
      R"([])",
  };
  for (const char* text : bad) {
    EXPECT_THROW(json::parse(text).get<data::ClientUpdateInfo>(), json::exception) << text;
  }
}

// A whole number is read whatever its notation; a fraction or a value out of
// the field's range is still refused.
TEST(ClientUpdateInfo, WholeNumbersInAnyNotation) {
  // Numbers come in as text and are pasted in unchanged, since a C++ number would lose the
  // notation under test.
  const auto list = [](const std::string& size, const std::string& type) {
    return R"({"version":"1","components":[{"size":)" + size + R"(,"type":)" + type +
           R"(,"name":"","url":"","md5":"","version":""}]})";
  };
  // The wanted values count only where ok is true; refused rows just hold zeros. The rows sit on
  // both sides of each limit: 2147483647.0 is the largest int32_t and is read, while 2147483648.0
  // is 2^31, the first value past it, and is refused. "-0.0" compares equal to zero, so it fits an
  // unsigned size.
  struct Case {
    std::string size, type;
    bool ok;
    uint64_t want_size;
    int32_t want_type;
  } cases[] = {
      {"1.0e8", "1.0", true, 100000000, 1},
      {"100000000", "1e0", true, 100000000, 1},
      {"0.0", "-2147483648.0", true, 0, -2147483648},
      {"-0.0", "2147483647.0", true, 0, 2147483647},
      {"1.8446744073709550e19", "3", true, 18446744073709549568ull, 3},  // the largest double below 2^64
      {"1.8446744073709552e19", "1", false, 0, 0},                       // 2^64
      {"-1.0", "1", false, 0, 0},
      {"1.5e0", "1", false, 0, 0},
      {"1", "2147483648.0", false, 0, 0},
      {"1", "-2147483649.0", false, 0, 0},
      {"1", "0.5", false, 0, 0},
  };
  for (const auto& c : cases) {
    const std::string text = list(c.size, c.type);
    const json j = json::parse(text);
    if (!c.ok) {
      EXPECT_THROW(j.get<data::ClientUpdateInfo>(), json::exception) << text;
      continue;
    }
    const auto info = j.get<data::ClientUpdateInfo>();
    // ASSERT rather than EXPECT, because the lines below index the first component and must not
    // run on an empty list.
    ASSERT_EQ(info.components.size(), 1u) << text;
    EXPECT_EQ(info.components[0].size, c.want_size) << text;
    EXPECT_EQ(info.components[0].type, c.want_type) << text;
  }
  // The same rule on another record: gameType written as 1.0 reads as 1.
  const std::string state =
      R"({"pkgname":"p","actualPkgname":"","percent":"","status":"s","completedLength":"","totalLength":"",)"
      R"("downloadSpeed":"","engineProgress":true,"gameType":1.0})";
  EXPECT_EQ(json::parse(state).get<AppInstallState>().gameType, 1);
}

TEST(ClientUpdateInfo, TypeErrorsNameTheJsonType) {
  // Whole messages are compared, including the prefix the JSON library adds. Building with the
  // library's JSON_DIAGNOSTICS switched on would put a path into them and break these rows.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"version":"1","components":[{"size":1,"type":1,"name":5,"url":"","md5":"","version":""}]})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"version":"1","components":{}})", "[json.exception.type_error.302] type must be array, but is object"},
      {R"({"version":null,"components":[]})", "[json.exception.type_error.302] type must be string, but is null"},
  };
  for (const auto& c : cases) {
    try {
      json::parse(c.text).get<data::ClientUpdateInfo>();
      // Reached only when nothing was thrown; without it a reader that accepts the text would
      // pass, as the checks are all in the handler.
      ADD_FAILURE() << c.text;
    } catch (const json::type_error& e) {
      EXPECT_EQ(e.id, 302) << c.text;
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(AppInstallState, NewRecordWritesRequiredKeysAndTwoDefaults) {
  EXPECT_EQ(json(AppInstallState{}).dump(),
            "{\"actualPkgname\":\"\",\"completedLength\":\"\",\"downloadSpeed\":\"\",\"engineProgress\":false,"
            "\"gameType\":0,\"installing_market\":false,\"percent\":\"\",\"pkgname\":\"\",\"status\":\"\","
            "\"totalLength\":\"\"}");
}

// Sets every key the record can write. A new key needs a value here and a higher count below, or
// its round trip goes untested.
TEST(AppInstallState, RoundTripWithEveryOptionalKey) {
  AppInstallState s;
  s.pkgname = "com.example.game";
  s.actualPkgname = "com.example.game.hd";
  s.percent = "0.5";
  s.status = "downloading";
  s.completedLength = "10";
  s.totalLength = "20";
  s.downloadSpeed = "1MB/s";
  s.engineProgress = true;
  s.engine_name = "nuvarel";
  s.gameType = 3;
  s.installing_market = true;
  s.last_modify_utc_ms = 1700000000123ull;
  s.source = "sdk";
  s.code = -5;
  s.new_code = 7;
  s.notify_source = 2;
  s.recommend_id = "r1";
  s.progress_info = ProgressInfo{0.25f, 1, 4, 18446744073709551615ull};
  // A set optional holding false must still be written. A writer that tested the value instead of
  // its presence would give 26 keys, not 27.
  s.first_launch = false;
  s.applet_report_info = AppletReportInfo{"fs", "id", std::nullopt, "scene", std::nullopt, 1, "App"};
  s.from_source = "desk";
  s.listening_source = std::vector<std::string>{"sdk", "other"};
  s.engine_type = 4;
  s.engineLength = "100";
  s.apkLength = "200";
  s.local_file_path = "C:\\x.apk";
  s.local_file_md5 = "abcd";
  const json j = s;
  EXPECT_EQ(j.size(), 27u);
  EXPECT_TRUE(j["progress_info"]["percent"].is_number_float());
  // An empty optional inside a nested record drops its key instead of writing null.
  EXPECT_FALSE(j["applet_report_info"].contains("zqgamead_pos_id"));
  EXPECT_EQ(json::parse(j.dump()).get<AppInstallState>(), s);
}

TEST(AppInstallState, ReaderTable) {
  // Has no braces and lacks engineProgress, so that each row can complete the object in its own
  // way.
  const std::string required =
      R"("pkgname":"p","actualPkgname":"","percent":"","status":"s","completedLength":"","totalLength":"","downloadSpeed":"")";
  struct Case {
    std::string text;
    bool ok;
  };
  // A number is accepted as applet_report_info because looking up a key in a JSON value that is
  // not an object finds nothing, which leaves each optional field unset. The percent 1e300 is a
  // valid double but lies beyond the largest float, about 3.4e38.
  const Case cases[] = {
      {"{" + required + R"(,"engineProgress":false})", true},
      {"{" + required + "}", false},                                              // engineProgress missing
      {"{" + required + R"(,"engineProgress":0})", false},                        // bool as number
      {"{" + required + R"(,"engineProgress":true,"gameType":true})", false},     // number as bool
      {"{" + required + R"(,"engineProgress":true,"code":"1"})", false},          // number as text
      {"{" + required + R"(,"engineProgress":true,"engine_name":null})", false},  // present null
      {"{" + required + R"(,"engineProgress":true,"progress_info":{"percent":1}})", false},
      {"{" + required + R"(,"engineProgress":true,"applet_report_info":5})", true},  // all-optional record
      {"{" + required + R"(,"engineProgress":true,"listening_source":["a",1]})", false},
      {R"("pkgname")", false},
      // Numbers are read strictly: a float or a value out of the field's range
      // is a parse error, never a conversion.
      {"{" + required + R"(,"engineProgress":true,"gameType":1.5})", false},
      {"{" + required + R"(,"engineProgress":true,"gameType":2147483648})", false},
      {"{" + required + R"(,"engineProgress":true,"gameType":-2147483649})", false},
      {"{" + required + R"(,"engineProgress":true,"gameType":3.1e19})", false},
      {"{" + required + R"(,"engineProgress":true,"last_modify_utc_ms":-1})", false},
      {"{" + required + R"(,"engineProgress":true,"last_modify_utc_ms":3.1e19})", false},
      {"{" + required +
           R"(,"engineProgress":true,"progress_info":{"percent":1e300,"completed_length":0,"total_length":0,"download_speed":0}})",
       false},
      {"{" + required +
           R"(,"engineProgress":true,"progress_info":{"percent":0.5,"completed_length":-1,"total_length":0,"download_speed":0}})",
       false},
      {"{" + required +
           R"(,"engineProgress":true,"gameType":-2147483648,"last_modify_utc_ms":18446744073709551615,"progress_info":{"percent":100,"completed_length":0,"total_length":0,"download_speed":0}})",
       true},
  };
  for (const Case& c : cases) {
    // Parsed outside the expectation, so only the conversion to the record can satisfy
    // EXPECT_THROW.
    const json j = json::parse(c.text);
    if (c.ok) {
      const AppInstallState s = j.get<AppInstallState>();
      if (!j.contains("gameType")) {
        EXPECT_EQ(s.gameType, 0) << c.text;  // absent reads as the default
      }
      // No accepted row holds installing_market, so each must read as the default; a row that sets
      // it to true would need this check changed.
      EXPECT_EQ(s.installing_market, false) << c.text;
    } else {
      EXPECT_THROW(j.get<AppInstallState>(), json::exception) << c.text;
    }
  }
}

TEST(ProgressInfo, PercentIsTheSinglePrecisionValueWidened) {
  ProgressInfo p;
  p.percent = 0.1f;
  const json j = p;
  ASSERT_TRUE(j["percent"].is_number_float());
  // 0.1f widened to double is about 0.10000000149, not the double nearest to 0.1. The dump writes
  // enough digits to restore that double, so narrowing it gives 0.1f again.
  EXPECT_EQ(j["percent"].get<double>(), static_cast<double>(0.1f));
  EXPECT_NE(j["percent"].get<double>(), 0.1);
  EXPECT_EQ(json::parse(j.dump()).get<ProgressInfo>(), p);
}

TEST(EnvInfo, DefaultsAndRoundTrip) {
  const json defaults = EnvInfo{};
  EXPECT_EQ(defaults["client_type"], -1);
  EXPECT_EQ(defaults["vt_state"], -2);
  EXPECT_EQ(defaults["hyperv_state"], -2);
  EXPECT_EQ(defaults["is_support_hyperv"], 1);
  // Counts the keys of a default record, without the optional product_channel; a new key that is
  // always written changes this number.
  EXPECT_EQ(defaults.size(), 31u);
  EXPECT_FALSE(defaults.contains("product_channel"));

  EnvInfo e;
  e.cpu_core_number = 8;
  // The quotes make the dump escape the text and the parse undo it.
  e.cpu_model = "Brand \"X\"";
  e.max_disk_size = 18446744073709551615ull;
  e.media_channel = "2100100046";
  e.product_channel = ProductChannel{"partner", std::nullopt};
  const json j = e;
  EXPECT_TRUE(j["max_disk_size"].is_number_unsigned());
  EXPECT_EQ(j["product_channel"].dump(), "{\"sdk_product\":\"partner\"}");
  EXPECT_EQ(json::parse(j.dump()).get<EnvInfo>(), e);

  // Changes one value in a record that has just read back correctly, so the throw can only come
  // from the number given as text.
  json wrong = j;
  wrong["cpu_core_number"] = "8";
  EXPECT_THROW(wrong.get<EnvInfo>(), json::exception);
}

}  // namespace
