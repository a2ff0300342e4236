/*
 * Turns plain inputs such as card names, configuration flags, byte counts and app types into
 * decisions and texts. Nothing is kept between calls, so the functions need no set order.
 * PlanSwitchCard only describes a switch; the caller has to apply the plan, hiding parts before
 * showing others. The button rule builds on the app id check and the carousel picture on the
 * readiness check, so a change to either check reaches both.
 */
#include "src/wrapper/start_page_rules.h"

#include <fmt/format.h>

#include "common/base/encoding.h"

namespace start_page {
namespace {

constexpr int32_t kWidth = 664;
constexpr int32_t kStartHeight = 480;
// The custom card: 596 high with the options and space rows; each row that
// is hidden takes 16 pixels off.
constexpr int32_t kCustomHeight = 596;
constexpr int32_t kRowHeight = 16;

const ButtonImages kExpandUp{"img/expand_up_btn_normal.png", "img/expand_up_btn_hover.png"};
const ButtonImages kExpandDown{"img/expand_down_btn_normal.png", "img/expand_down_btn_hover.png"};

// The plan stores std::string, and a string_view does not convert to one implicitly.
std::string S(std::string_view v) { return std::string(v); }

}  // namespace

bool SkipsStartPage(int32_t install_mode, int32_t continue_install_count) {
  return install_mode == 1 || continue_install_count >= 1;
}

// A pair without a branch of its own, unknown names included, is not rejected: it returns with
// changes set and everything else at its default.
CardSwitchPlan PlanSwitchCard(std::string_view from, std::string_view to, const CardSwitchContext& context) {
  CardSwitchPlan plan;
  if (from == to) return plan;
  plan.changes = true;
  const bool from_start = from == kInstallStartCard;
  const bool from_custom = from == kCustomInstallCard;
  if (from_start && to == kCustomInstallCard) {
    // The deductions are independent: an engine-only run without the space row gets 596 - 16 - 16
    // = 564.
    int32_t height = kCustomHeight;
    if (!context.disk_space_required) height -= kRowHeight;
    if (context.relate_engine) {
      height -= kRowHeight;
      plan.hide.push_back("options_panel");
    }
    plan.resize = ClientSize{kWidth, height};
    plan.main_card_background = "img/bkg_custom_install.png";
    plan.expand_btn_images = kExpandUp;
    plan.show.push_back(S(kCustomInstallCard));
    // No end is reported for the start card here. Its exposure stays open under the custom card
    // until the switch to the progress card ends it, from either card.
    plan.exposures.push_back({S(kCustomInstallCard), true});
  } else if (from_custom && to == kInstallStartCard) {
    plan.resize = ClientSize{kWidth, kStartHeight};
    plan.main_card_background = "img/bkg_main.png";
    plan.expand_btn_images = kExpandDown;
    plan.hide.push_back(S(kCustomInstallCard));
    plan.show.push_back(S(kInstallStartCard));
    plan.exposures.push_back({S(kCustomInstallCard), false});
  } else if ((from_start || from_custom) && to == kInstallingCard) {
    if (from_custom) {
      plan.resize = ClientSize{kWidth, kStartHeight};
      plan.main_card_background = "img/bkg_main.png";
    }
    // This assignment replaces the whole list, so the custom card can only be appended after it.
    plan.hide = {"main_display_card", S(kInstallStartCard)};
    if (from_custom) plan.hide.push_back(S(kCustomInstallCard));
    plan.show = {"installing_display_card", S(kInstallingCard)};
    plan.reset_carousel = true;
    plan.timer = TimerAction::kStartCarousel;
    plan.exposures.push_back({S(kInstallStartCard), false});
    if (from_custom) plan.exposures.push_back({S(kCustomInstallCard), false});
    plan.exposures.push_back({S(kInstallingCard), true});
  } else if (from == kInstallingCard && to == kInstallCompleteCard) {
    plan.timer = TimerAction::kStopCarousel;
    plan.exposures.push_back({S(kInstallingCard), false});
    plan.exposures.push_back({S(kInstallCompleteCard), true});
    // Only this pair sets the flag; reaching the complete card from another card gives a plan
    // without it.
    plan.completes = true;
    plan.legacy = true;
  }
  return plan;
}

bool NeedsSpaceForButton(std::string_view app_id) {
  // Whole ids are compared, so a longer id needs its own entry even when it starts with a listed
  // one.
  return app_id == "com.corvane.pcgame.rkwe.gravoxa" || app_id == "com.corvane.pcgame.rkwe.gravoxa.plon_client";
}

bool MainButtonEnabled(std::string_view app_id, bool authorized, bool enough_space) {
  if (NeedsSpaceForButton(app_id)) return authorized && enough_space;
  return authorized;
}

bool MainButtonFollowsCard(std::string_view current_card) {
  return current_card == kInstallStartCard || current_card == kCustomInstallCard;
}

std::string StartPageTitle(int32_t app_type) {
  // The groups do not overlap. 5 and 7 pick the short product name, 2 and 3 the verb for running;
  // other values get the long name and the verb for installing.
  const bool a5 = app_type == 5 || app_type == 7;
  const bool a2 = app_type == 2 || app_type == 3;
  return fmt::format("{}为你{}", a5 ? "岚舟拾贝匣" : "岚舟拾贝匣移动应用引擎", a2 ? "运行" : "安装");
}

std::string StartPageTips(int32_t app_type, std::string_view display_name, bool relate_engine) {
  if (relate_engine) return {};
  const bool a5 = app_type == 5 || app_type == 7;
  const bool a2 = app_type == 2 || app_type == 3;
  if (a2) return fmt::format("1.安装岚舟拾贝匣——2.在电脑运行{}", display_name);
  if (a5) return fmt::format("1.安装岚舟拾贝匣——2.在电脑安装{}", display_name);
  return fmt::format("1.安装岚舟拾贝匣——2.在电脑安装运行{}", display_name);
}

std::string FormatLeftSpaceText(uint64_t free_bytes, uint64_t required_bytes, std::string_view size_text) {
  // Free space equal to the requirement counts as enough.
  if (free_bytes < required_bytes) return fmt::format("剩余{}", size_text);
  return fmt::format("可用空间{}", size_text);
}

uint32_t LeftSpaceColour(uint64_t free_bytes, uint64_t required_bytes) {
  // Same comparison as in FormatLeftSpaceText; change both together or text and colour disagree.
  return free_bytes < required_bytes ? 0xFFFF5F5Du : 0xFF888888u;
}

std::string BrandHint(uint16_t native_machine) {
  // 12 is IMAGE_FILE_MACHINE_ARM64 as the native-machine query reports it.
  return native_machine == 12 ? "岚舟移动应用引擎｜Powered by Nuvarel Native ARM64"
                              : "岚舟移动应用引擎｜Powered by Nuvarel Bridge Runtime";
}

bool CarouselReady(const std::vector<CarouselImage>& images) {
  // Without this an empty list would pass the loop and count as ready.
  if (images.empty()) return false;
  for (const auto& image : images) {
    if (image.downloaded == 0) return false;
  }
  return true;
}

std::u16string CarouselPicture(int32_t index, const std::vector<CarouselImage>& images) {
  // The remainder keeps the sign of index, so 4 is added before the second one: -1 gives -1, then
  // 3, then 3.
  const int32_t b = ((index % kCarouselBuiltInCount) + kCarouselBuiltInCount) % kCarouselBuiltInCount;
  // With two pictures, positions 2 and 3 fall back to the skin. A fifth picture is never shown, as
  // b is at most 3.
  if (CarouselReady(images) && static_cast<size_t>(b) < images.size()) return images[static_cast<size_t>(b)].local_file;
  return base::Utf8ToWide(fmt::format("img/carousel_{}.png", b));
}

}  // namespace start_page
