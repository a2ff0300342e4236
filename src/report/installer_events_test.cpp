/*
 * Raises the installer's events through the report functions and checks what the Reporter
 * singleton recorded: names, order, element ids and parameters. Each test writes the values it
 * needs into the GlobalConfig singleton, makes its calls and reads the events back through Events
 * or EventsNamed. Reporter, GlobalConfig and the common-key provider outlive a single test, so the
 * fixture registers the provider and clears old events before each test and takes the provider
 * away afterwards. The table-driven tests also clear the events before each case, so that a case
 * sees only its own.
 */
#include "src/report/installer_events.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "common/env/multi_inst.h"
#include "src/global_config.h"
#include "testing/scoped_root.h"

namespace {

using nuvarel_report::Params;
using nuvarel_report::Reporter;

class InstallerEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    MultiInst::GetInstance().Init(u"Nuvarel");
    nuvarel_report::RegisterInstallerCommonParams();
    // The tests compare exact event counts and indexes, so an event left by an earlier test would
    // shift them.
    Reporter::GetInstance()->ClearEvents();
  }
  // The page id follows install_ui and the error codes follow the run result, so both are put back
  // for the next test.
  void TearDown() override {
    nuvarel_report::SetCommonParamsProvider(nullptr);
    auto& config = GlobalConfig::GetInstance();
    config.install_ui = 0;
    config.ResetRunResult();
  }

  // Reduces each event to its name and element_id, in the order recorded, so one comparison checks
  // names, elements, order and count. An event without an element_id gives an empty string.
  static std::vector<std::pair<std::string, std::string>> EventsAndElements() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : Reporter::GetInstance()->Events()) {
      out.emplace_back(e.name, e.params.count("element_id") ? e.params.at("element_id") : "");
    }
    return out;
  }

  // As a fixture member it is built before SetUp and destroyed after TearDown, so both run while
  // the root exists.
  testing_support::ScopedRoot root_;
};

TEST_F(InstallerEvents, CommonKeysComeFromTheConfigurationAndWinCollisions) {
  auto& config = GlobalConfig::GetInstance();
  config.install_config.app_id = "com.example.game";
  // Read as 32 bits unsigned this is 4294967296 - 2 = 4294967294, the text expected for apptype
  // below.
  config.install_config.app_type = -2;  // written unsigned
  // The largest 64-bit unsigned value, 2^64 - 1; a conversion through a signed type would write -1
  // instead.
  config.install_config.channel_id = 18446744073709551615ull;
  config.install_config.build_id = 42;
  config.ad_recommend_id = "rid7";
  config.install_source_text = R"({"app_id":"com.example.game"})";
  config.SetExperimentId("exp9");
  config.sdk_product = "sdkp";
  config.engine_type = 3;
  // Two of the three low bits are set, which the expected map shows as two keys with "1" and
  // is_relate_engine with "0".
  config.control_flags.bits = 0b101;  // envtest and show progress, not the engine
  // Unlike app_type, a negative value here keeps its sign in the event: "-4".
  config.from = -4;
  config.use_outer_resource = true;

  // The three flags true, false, true must come back as "1", "0", "1". The package name differs
  // from app_id on purpose, to make the event's own pkgname collide with the common one.
  nuvarel_report::ReportInstallToDisk("D:/", true, false, true, "other.pkg", "512110190592");
  const auto events = Reporter::GetInstance()->Events();
  ASSERT_EQ(events.size(), 1u);
  const Params& p = events[0].params;
  EXPECT_EQ(events[0].name, "install_to_disk_event");
  // installer_version and new_install are taken from the same GlobalConfig calls at run time, so
  // the test does not depend on the build or on whether an engine is installed.
  const Params expected_common = {
      {"appid", "com.example.game"},
      {"pkgname", "com.example.game"},  // the event's own "other.pkg" loses
      {"apptype", "4294967294"},
      {"channel_id", "18446744073709551615"},
      {"build_id", "42"},
      {"installer_version", GlobalConfig::GetInstallerVersion()},
      {"ad_recommend_id", "rid7"},
      {"from_source", R"({"app_id":"com.example.game"})"},
      {"new_install", GlobalConfig::IsEngineInstalled() ? "0" : "1"},
      {"exp_id", "exp9"},
      {"sdk_product", "sdkp"},
      {"engine_type", "3"},
      {"brand_code", "0"},
      {"disk_strategy", "0"},
      {"is_relate_engine", "0"},
      {"is_request_envtest", "1"},
      {"is_show_progress", "1"},
      {"from", "-4"},
      {"is_update", "1"},
  };
  for (const auto& [key, value] : expected_common) EXPECT_EQ(p.at(key), value) << key;
  EXPECT_EQ(p.at("drive_letter"), "D:/");
  EXPECT_EQ(p.at("is_ssd"), "1");
  EXPECT_EQ(p.at("is_current_disk_content_sufficient"), "0");
  EXPECT_EQ(p.at("is_recommended_drive_letter"), "1");
  EXPECT_EQ(p.at("drive_current_storage"), "512110190592");
  // The event passes six keys, but pkgname falls together with a common key, which leaves 19 + 5 =
  // 24. The exact size also catches a key nobody expected.
  EXPECT_EQ(p.size(), expected_common.size() + 5);
}

// The first case meets both conditions, the end of an exposure and the installing card; each of
// the other two changes just one of them and must lose both keys.
TEST_F(InstallerEvents, OnlyTheEndOfTheInstallingCardCarriesCodeAndDuration) {
  auto& config = GlobalConfig::GetInstance();
  config.SetRunResult(static_cast<InstErrorCode>(-7));
  struct Case {
    bool begin;
    std::string card;
    bool timed;
  };
  for (const auto& c : {Case{false, "installing_card", true}, Case{true, "installing_card", false},
                        Case{false, "install_start_card", false}}) {
    Reporter::GetInstance()->ClearEvents();
    // Built anew for each case because ReportExposure adds its keys to the caller's map; a
    // duration_time left from the first case would make the second one fail.
    Params params = {{"legacy", "1"}};
    nuvarel_report::ReportExposure(c.begin, c.card, "close_btn", params);
    const auto events = Reporter::GetInstance()->Events();
    ASSERT_EQ(events.size(), 1u);
    const Params& p = events[0].params;
    EXPECT_EQ(events[0].name, c.begin ? "dt_imp" : "dt_imp_end");
    EXPECT_EQ(p.at("page_id"), "popup_install");
    EXPECT_EQ(p.at("card_id"), c.card);
    EXPECT_EQ(p.at("legacy"), "1");  // the caller's keys stay
    EXPECT_EQ(p.count("duration_time"), c.timed ? 1u : 0u) << c.card << c.begin;
    EXPECT_EQ(p.count("error_code"), c.timed ? 1u : 0u);
    if (c.timed) {
      EXPECT_EQ(p.at("error_code"), "-7");
    }
  }
}

TEST_F(InstallerEvents, EndExposuresOfTheCardBeingLeft) {
  using List = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    int install_ui;
    nuvarel_report::ShownCard card;
    List expected;
  };
  // The same card gives other elements under another install_ui: the custom card has four with 0
  // and none with 1, and the installing card has four with 0 and two with 1. An unknown card
  // reports nothing.
  const std::vector<Case> cases = {
      {0,
       {"custom_install_card", false},
       {{"dt_imp_end", "browse_btn"},
        {"dt_imp_end", "start_menu_option"},
        {"dt_imp_end", "desktop_link_option"},
        {"dt_imp_end", "auto_start_option"}}},
      {1, {"custom_install_card", false}, {}},
      {0, {"unknown_card", false}, {}},
      {1,
       {"install_start_card", true},
       {{"dt_imp_end", "install_btn"},
        {"dt_imp_end", "cancel_btn"},
        {"dt_imp_end", "authorize_option"},
        {"dt_imp_end", "terms_label"},
        {"dt_imp_end", "close_btn"}}},
      {1, {"installing_card", false}, {{"dt_imp_end", "none_element"}, {"dt_imp_end", "close_btn"}}},
      {0,
       {"installing_card", false},
       {{"dt_imp_end", "close_btn"},
        {"dt_imp_end", "mini_btn"},
        {"dt_imp_end", "feedback_icon"},
        {"dt_imp_end", "feedback_label"}}},
  };
  auto& config = GlobalConfig::GetInstance();
  // Makes desktop_link_option report "disable" while start_menu_option still reports "enable",
  // which shows that the two setup values are independent.
  config.install_config.create_desktop_link = 0;
  for (const auto& c : cases) {
    config.install_ui = c.install_ui;
    Reporter::GetInstance()->ClearEvents();
    nuvarel_report::ReportCardEndExposure(c.card);
    // For the cases that expect no events this is the whole check, since the loop below then has
    // nothing to visit.
    EXPECT_EQ(EventsAndElements(), c.expected) << c.card.card_id << " ui " << c.install_ui;
    for (const auto& e : Reporter::GetInstance()->Events()) {
      EXPECT_EQ(e.params.at("page_id"), c.install_ui == 1 ? "popup_sdk_install" : "popup_install");
      EXPECT_EQ(e.params.at("brand_code"), "0");
      if (c.card.legacy) {
        EXPECT_EQ(e.params.at("legacy"), "1");
      }
      if (c.card.card_id == "installing_card") {
        EXPECT_EQ(e.params.count("duration_time"), 1u);
      }
      if (e.params.at("element_id") == "desktop_link_option") {
        EXPECT_EQ(e.params.at("setup"), "disable");
      }
      if (e.params.at("element_id") == "start_menu_option") {
        EXPECT_EQ(e.params.at("setup"), "enable");
      }
    }
  }
}

TEST_F(InstallerEvents, MessageBoxCardsAndClicks) {
  auto& config = GlobalConfig::GetInstance();
  // Box events carry the code at the beginning of an exposure as well as at its end, so 103 is
  // expected on all eight events below.
  config.SetRunResult(static_cast<InstErrorCode>(103));
  nuvarel_report::ReportBoxCardExposure(true, "install_feedback_tip_card", "installing_card");
  nuvarel_report::ReportBoxCardExposure(false, "quit_install_card", "installing_card");
  using List = std::vector<std::pair<std::string, std::string>>;
  // The events of both calls are compared as one list: three beginnings for the feedback card,
  // then five ends for the quit card.
  EXPECT_EQ(EventsAndElements(), (List{{"dt_imp", "close_btn"},
                                       {"dt_imp", "joinkovo_btn"},
                                       {"dt_imp", "forum_btn"},
                                       {"dt_imp_end", "close_btn"},
                                       {"dt_imp_end", "confirm_btn"},
                                       {"dt_imp_end", "cancel_btn"},
                                       {"dt_imp_end", "feedback_label"},
                                       {"dt_imp_end", "feedback_icon"}}));
  for (const auto& e : Reporter::GetInstance()->Events()) {
    EXPECT_EQ(e.params.at("source_card_id"), "installing_card");
    EXPECT_EQ(e.params.at("error_code"), "103");
  }

  struct Case {
    std::string card;
    std::string element;
    bool timed;
  };
  // duration_time needs both the quit card and its confirm button; the second case changes the
  // button and the third the card.
  for (const auto& c : {Case{"quit_install_card", "confirm_btn", true}, Case{"quit_install_card", "cancel_btn", false},
                        Case{"exit_card", "confirm_btn", false}}) {
    Reporter::GetInstance()->ClearEvents();
    Params params = {{"own", "x"}};
    nuvarel_report::ReportBoxCardClick(c.card, "installing_card", c.element, params);
    const auto events = Reporter::GetInstance()->EventsNamed("dt_clck");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("own"), "x");
    EXPECT_EQ(events[0].params.at("element_id"), c.element);
    EXPECT_EQ(events[0].params.count("duration_time"), c.timed ? 1u : 0u) << c.card << "/" << c.element;
  }
}

// ReportPageIn sends the card without a page_id. The brand_code on the launch event shows that the
// registered provider also reaches events raised outside the installer's own functions.
TEST_F(InstallerEvents, PageInAndLaunchStore) {
  nuvarel_report::ReportPageIn("install_start_card");
  nuvarel_report::ReportLaunchStore(false, "nuvarel://client/open?x=1");
  const auto events = Reporter::GetInstance()->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "dt_pgin");
  EXPECT_EQ(events[0].params.at("card_id"), "install_start_card");
  EXPECT_EQ(events[0].params.count("page_id"), 0u);
  EXPECT_EQ(events[1].name, "installer_launch_store");
  EXPECT_EQ(events[1].params.at("result"), "0");
  EXPECT_EQ(events[1].params.at("protocol"), "nuvarel://client/open?x=1");
  EXPECT_EQ(events[1].params.at("brand_code"), "0");
}

}  // namespace
