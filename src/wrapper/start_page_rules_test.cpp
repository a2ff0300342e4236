/*
 * Checks the start page rules as pure functions, with no window, fixture or shared state, so the
 * tests can run in any order. Most go through small tables whose values sit on both sides of a
 * limit, and print the inputs of a failing row. The card switch tests compare returned plans, so
 * they show what is asked of the window and not that it is carried out.
 */
#include "src/wrapper/start_page_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace start_page {
namespace {

// Looks for membership only; where order matters, the tests compare whole vectors.
bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(StartPageRules, TheStartPageIsSkippedInAutoInstallModeOrForAResumedTask) {
  struct Case {
    int32_t mode;
    int32_t tasks;
    // Mode 2 and a count of -1 lie just outside the skipping values: the mode must equal 1
    // exactly, while the count has a lower bound of 1.
    bool skips;
  } cases[] = {{0, 0, false}, {1, 0, true}, {0, 1, true}, {2, 0, false}, {0, 3, true}, {2, -1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SkipsStartPage(c.mode, c.tasks), c.skips) << c.mode << " " << c.tasks;
  }
}

TEST(StartPageRules, TheCustomCardLosesSixteenPixelsForEachHiddenRow) {
  struct Case {
    bool relate_engine;
    bool space_required;
    int32_t height;
  } cases[] = {{false, true, 596}, {false, false, 580}, {true, true, 580}, {true, false, 564}};
  for (const auto& c : cases) {
    // The initialiser follows the member order of CardSwitchContext: relate_engine first, then
    // disk_space_required.
    const auto plan = PlanSwitchCard(kInstallStartCard, kCustomInstallCard, {c.relate_engine, c.space_required});
    // The next line dereferences resize, so a missing size has to end the test here.
    ASSERT_TRUE(plan.resize) << c.relate_engine << c.space_required;
    EXPECT_EQ(*plan.resize, (ClientSize{664, c.height})) << c.relate_engine << c.space_required;
    // Two rows share the height 580, so the height alone cannot tell which flag took the 16 pixels
    // off; this check can.
    EXPECT_EQ(Has(plan.hide, "options_panel"), c.relate_engine);
    EXPECT_TRUE(Has(plan.show, kCustomInstallCard));
    EXPECT_EQ(plan.main_card_background, "img/bkg_custom_install.png");
    EXPECT_EQ(plan.expand_btn_images->normal, "img/expand_up_btn_normal.png");
    EXPECT_EQ(plan.exposures, (std::vector<Exposure>{{"custom_install_card", true}}));
  }
}

TEST(StartPageRules, SwitchesBackAndToTheProgressPage) {
  // One context serves all switches below, since only the switch from the start card to the custom
  // card reads it.
  const CardSwitchContext context{false, true};
  const auto back = PlanSwitchCard(kCustomInstallCard, kInstallStartCard, context);
  EXPECT_EQ(back.resize, (ClientSize{664, 480}));
  EXPECT_EQ(back.main_card_background, "img/bkg_main.png");
  EXPECT_EQ(back.expand_btn_images->hot_and_pushed, "img/expand_down_btn_hover.png");
  EXPECT_TRUE(Has(back.hide, kCustomInstallCard));

  const auto from_start = PlanSwitchCard(kInstallStartCard, kInstallingCard, context);
  EXPECT_FALSE(from_start.resize);  // the start page is already 480 high
  EXPECT_EQ(from_start.timer, TimerAction::kStartCarousel);
  EXPECT_TRUE(from_start.reset_carousel);
  // Comparing the whole vector also fixes the order: the old card ends before the new one begins.
  EXPECT_EQ(from_start.exposures, (std::vector<Exposure>{{"install_start_card", false}, {"installing_card", true}}));

  const auto from_custom = PlanSwitchCard(kCustomInstallCard, kInstallingCard, context);
  EXPECT_EQ(from_custom.resize, (ClientSize{664, 480}));
  EXPECT_TRUE(Has(from_custom.hide, kCustomInstallCard));
  EXPECT_TRUE(Has(from_custom.show, "installing_display_card"));
  // Three reports: the ends of the start and custom cards, then the begin of the progress card.
  EXPECT_EQ(from_custom.exposures.size(), 3u);

  const auto done = PlanSwitchCard(kInstallingCard, kInstallCompleteCard, context);
  EXPECT_EQ(done.timer, TimerAction::kStopCarousel);
  EXPECT_TRUE(done.completes);
  EXPECT_TRUE(done.legacy);

  EXPECT_FALSE(PlanSwitchCard(kInstallingCard, kInstallingCard, context).changes);
  // There is no way back from the progress page: the pair only changes the card.
  const auto none = PlanSwitchCard(kInstallingCard, kInstallStartCard, context);
  // This tells the pair apart from a switch to the same card, where changes stays false.
  EXPECT_TRUE(none.changes);
  EXPECT_FALSE(none.resize);
  EXPECT_TRUE(none.show.empty());
  EXPECT_EQ(none.timer, TimerAction::kNone);
}

TEST(StartPageRules, OnlyTheTwoListedAppsWaitForSpaceBeforeTheButtonIsEnabled) {
  struct Case {
    const char* app_id;
    bool authorized;
    bool enough;
    bool enabled;
  } cases[] = {
      {"com.corvane.pcgame.rkwe.gravoxa", true, false, false},
      {"com.corvane.pcgame.rkwe.gravoxa", true, true, true},
      {"com.corvane.pcgame.rkwe.gravoxa.plon_client", true, false, false},
      {"com.corvane.pcgame.rkwe.gravoxa", false, true, false},
      {"com.corvane.pcgame.rkwe.gravox", true, false, true},
      {"com.tide", true, false, true},
      {"com.tide", false, true, false},
  };
  // The id ending in "gravox" is one letter short of a listed one and is enabled without space,
  // which rules out loose matching. Enough space never makes up for missing authorisation.
  for (const auto& c : cases) {
    EXPECT_EQ(MainButtonEnabled(c.app_id, c.authorized, c.enough), c.enabled) << c.app_id;
  }
  EXPECT_TRUE(MainButtonFollowsCard(kInstallStartCard));
  EXPECT_TRUE(MainButtonFollowsCard(kCustomInstallCard));
  EXPECT_FALSE(MainButtonFollowsCard(kInstallingCard));
  // An empty name, as before a card is set, matches neither start card.
  EXPECT_FALSE(MainButtonFollowsCard(""));
}

TEST(StartPageRules, TitleAndTipsFollowTheAppType) {
  EXPECT_EQ(StartPageTitle(5), "岚舟拾贝匣为你安装");
  EXPECT_EQ(StartPageTitle(2), "岚舟拾贝匣移动应用引擎为你运行");
  EXPECT_EQ(StartPageTitle(0), "岚舟拾贝匣移动应用引擎为你安装");
  // The tips use types 3 and 7 where the titles use 2 and 5, so between them both members of each
  // group are covered.
  EXPECT_EQ(StartPageTips(3, "Tide", false), "1.安装岚舟拾贝匣——2.在电脑运行Tide");
  EXPECT_EQ(StartPageTips(7, "Tide", false), "1.安装岚舟拾贝匣——2.在电脑安装Tide");
  EXPECT_EQ(StartPageTips(0, "Tide", false), "1.安装岚舟拾贝匣——2.在电脑安装运行Tide");
  // Type 2 would have a tip of its own, so the empty result shows that the engine-only flag is
  // tested first.
  EXPECT_EQ(StartPageTips(2, "Tide", true), "");
}

TEST(StartPageRules, SpaceTextColourAndBrand) {
  // 9 and 10 against a requirement of 10 pin the limit: equal is enough. The size text is passed
  // in ready-made and must come back unchanged.
  EXPECT_EQ(FormatLeftSpaceText(9, 10, "9.00 B"), "剩余9.00 B");
  EXPECT_EQ(FormatLeftSpaceText(10, 10, "10.00 B"), "可用空间10.00 B");
  EXPECT_EQ(LeftSpaceColour(9, 10), 0xFFFF5F5Du);
  EXPECT_EQ(LeftSpaceColour(10, 10), 0xFF888888u);
  EXPECT_EQ(BrandHint(12), "岚舟移动应用引擎｜Powered by Nuvarel Native ARM64");
  EXPECT_EQ(BrandHint(0x8664), "岚舟移动应用引擎｜Powered by Nuvarel Bridge Runtime");
}

TEST(StartPageRules, TheCarouselShowsDownloadsOnlyWhenEveryPictureCame) {
  // The first value is the downloaded flag. The paths are only compared as strings, so no such
  // files need to exist.
  std::vector<CarouselImage> two{{1, "u0", u"T\\carousel_0.png"}, {1, "u1", u"T\\carousel_1.png"}};
  EXPECT_EQ(CarouselPicture(0, two), u"T\\carousel_0.png");
  // Position 5 wraps to 5 mod 4 = 1, the second download.
  EXPECT_EQ(CarouselPicture(5, two), u"T\\carousel_1.png");
  // The list is ready but has no entry 2, so the skin's picture fills the gap.
  EXPECT_EQ(CarouselPicture(2, two), u"img/carousel_2.png");
  EXPECT_EQ(CarouselPicture(3, two), u"img/carousel_3.png");
  auto failed = two;
  // One failed picture turns off the downloads at positions 0 and 1 as well, so the loop expects
  // the skin's picture at all four.
  failed.push_back({0, "u2", u"T\\carousel_2.png"});
  for (int32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(CarouselPicture(i, failed),
              u"img/carousel_" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u".png");
  }
  EXPECT_EQ(CarouselPicture(0, {}), u"img/carousel_0.png");
}

}  // namespace
}  // namespace start_page
