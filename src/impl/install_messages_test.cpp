// The readers of the install-control and installer-parameter records.
#include "src/impl/install_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A bool code must fail even though the JSON library's own conversion to int would turn true into
// 1. The array and the bare string fail because they have no keys to look up.
TEST(InstallCtrlJson, ReaderTable) {
  const struct {
    const char* text;
    std::optional<InstallCtrl> ctrl;  // none: the record fails
  } cases[] = {
      {R"({"code":1})", InstallCtrl{1, std::nullopt, std::nullopt}},
      {R"({"code":2,"app_id":"com.example.game","source":"abc"})", InstallCtrl{2, "com.example.game", "abc"}},
      {R"({"code":7,"extra":true})", InstallCtrl{7, std::nullopt, std::nullopt}},  // unknown codes are kept
      {R"({})", std::nullopt},
      {R"({"code":"1"})", std::nullopt},
      {R"({"code":true})", std::nullopt},
      {R"({"code":0,"app_id":null})", std::nullopt},
      {R"({"code":0,"source":3})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"("code")", std::nullopt},
  };
  for (const auto& c : cases) {
    const json j = json::parse(c.text);
    if (c.ctrl) {
      EXPECT_EQ(j.get<InstallCtrl>(), *c.ctrl) << c.text;
      // Writes the record and reads it back, which shows that unset fields stay unset on the way.
      EXPECT_EQ(json(*c.ctrl).get<InstallCtrl>(), *c.ctrl) << c.text;
    } else {
      EXPECT_THROW(j.get<InstallCtrl>(), json::exception) << c.text;
    }
  }
  // The unset app_id leaves no key, not a null, which the reader would reject. The library's
  // default object sorts its keys, so the text is stable.
  EXPECT_EQ(json(InstallCtrl{1, std::nullopt, "abc"}).dump(), R"({"code":1,"source":"abc"})");
}

// Empty strings are valid values for the two required keys; absence is what fails. A show of false
// must stay distinct from an unset one, and neither 1 nor null passes for a bool.
TEST(InstallerParamsJson, ReaderTable) {
  const struct {
    const char* text;
    std::optional<InstallerParams> params;
  } cases[] = {
      {R"({"app_id":"a","pseudo_protocol":"nuvarel://x"})", InstallerParams{"a", "nuvarel://x", std::nullopt}},
      {R"({"app_id":"","pseudo_protocol":"","show":false})", InstallerParams{"", "", false}},
      {R"({"app_id":"a"})", std::nullopt},
      {R"({"pseudo_protocol":"p"})", std::nullopt},
      {R"({"app_id":"a","pseudo_protocol":"p","show":1})", std::nullopt},
      {R"({"app_id":"a","pseudo_protocol":"p","show":null})", std::nullopt},
      {R"({"app_id":1,"pseudo_protocol":"p"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const json j = json::parse(c.text);
    if (c.params) {
      EXPECT_EQ(j.get<InstallerParams>(), *c.params) << c.text;
      EXPECT_EQ(json(*c.params).get<InstallerParams>(), *c.params) << c.text;
    } else {
      // Expects the library's base exception, so a missing key and a wrong type both count.
      EXPECT_THROW(j.get<InstallerParams>(), json::exception) << c.text;
    }
  }
}

}  // namespace
