// The install window's visible states as data, and the rules of the start
// page that need no window: the card names every report and box carries, the
// rule that skips the start page, what each card switch does (sizes,
// backgrounds, shown and hidden parts, timer 1), when the install button may
// be enabled, the start page's title and tips, the free-space text, the
// brand hint and which picture the carousel shows. The window applies these
// plans; nothing here touches a window, logs or reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/global_config.h"

namespace start_page {

// Window states.
inline constexpr std::string_view kInstallStartCard = "install_start_card";
inline constexpr std::string_view kCustomInstallCard = "custom_install_card";
inline constexpr std::string_view kInstallingCard = "installing_card";
inline constexpr std::string_view kInstallCompleteCard = "install_complete_card";
// The from-card of a box shown without a window.
inline constexpr std::string_view kNoneCard = "none_card";
// Boxes.
inline constexpr std::string_view kQuitInstallCard = "quit_install_card";
inline constexpr std::string_view kInstallFailedCard = "install_failed_card";
inline constexpr std::string_view kExistingInstallCard = "existing_install_card";
inline constexpr std::string_view kCheckEnvCancelCard = "check_env_cancel_card";
inline constexpr std::string_view kCheckEnvFailedCard = "check_env_failed_card";
inline constexpr std::string_view kInstallAppFailedCard = "install_app_failed_card";
inline constexpr std::string_view kLiteVersionRefuseCard = "lite_version_refuse_card";
inline constexpr std::string_view kRemoveableTipCard = "removeable_tip_card";
inline constexpr std::string_view kInstallFeedbackTipCard = "install_feedback_tip_card";

// Timer 1 turns the carousel, timer 2 refreshes the free space.
inline constexpr uint32_t kCarouselTimerId = 1;
inline constexpr uint32_t kCarouselTimerMs = 5000;
inline constexpr uint32_t kDiskSpaceTimerId = 2;
inline constexpr uint32_t kDiskSpaceTimerMs = 3000;
inline constexpr int32_t kCarouselBuiltInCount = 4;

// The start page is skipped (the install starts at once) in install mode 1
// or when a saved continue-install task was resumed.
bool SkipsStartPage(int32_t install_mode, int32_t continue_install_count);

struct ClientSize {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ClientSize&) const = default;
};

// Images of a button: normal, and hot and pushed alike.
struct ButtonImages {
  std::string normal;
  std::string hot_and_pushed;
  bool operator==(const ButtonImages&) const = default;
};

enum class TimerAction { kNone, kStartCarousel, kStopCarousel };

// The exposure reports of a switch, in order: card and begin flag.
struct Exposure {
  std::string card;
  bool begin = false;
  bool operator==(const Exposure&) const = default;
};

// What the window does for one switch. `resize` is the final client size.
// An empty plan (no actions) only changes the current card.
struct CardSwitchPlan {
  bool changes = false;  // false: from equals to, nothing at all happens
  std::optional<ClientSize> resize;
  std::optional<std::string> main_card_background;
  std::optional<ButtonImages> expand_btn_images;
  std::vector<std::string> show;
  std::vector<std::string> hide;  // applied before show
  TimerAction timer = TimerAction::kNone;
  bool reset_carousel = false;
  std::vector<Exposure> exposures;
  // install_complete_card: links, the launch rule and the exit follow.
  bool completes = false;
  // The legacy flag of the new current card.
  bool legacy = false;
};

// The inputs of a switch that come from the configuration.
struct CardSwitchContext {
  bool relate_engine = false;        // control flag bit 1: no options row
  bool disk_space_required = false;  // the space row is shown
};

CardSwitchPlan PlanSwitchCard(std::string_view from, std::string_view to, const CardSwitchContext& context);

// The two app ids whose install button also waits for enough space.
bool NeedsSpaceForButton(std::string_view app_id);
// The state RefreshMainButton gives the install button.
bool MainButtonEnabled(std::string_view app_id, bool authorized, bool enough_space);
// UpdateMainButton acts only on the two start cards.
bool MainButtonFollowsCard(std::string_view current_card);

// The start page's texts for an app install (ShowLogo).
std::string StartPageTitle(int32_t app_type);
// Empty when the run targets the engine only.
std::string StartPageTips(int32_t app_type, std::string_view display_name, bool relate_engine);

// "剩余<size>" when free is below the requirement, else "可用空间<size>";
// size_text is the byte-size text of free_bytes.
std::string FormatLeftSpaceText(uint64_t free_bytes, uint64_t required_bytes, std::string_view size_text);
// #FFFF5F5D when short of space, else #FF888888.
uint32_t LeftSpaceColour(uint64_t free_bytes, uint64_t required_bytes);

// The brand line for the machine's native processor (IMAGE_FILE_MACHINE).
std::string BrandHint(uint16_t native_machine);

// True when the list is not empty and every picture is downloaded.
bool CarouselReady(const std::vector<CarouselImage>& images);
// The picture position `index` shows: a downloaded picture's local file when
// the carousel is ready and has one there, else the skin's own
// "img/carousel_<index mod 4>.png".
std::u16string CarouselPicture(int32_t index, const std::vector<CarouselImage>& images);

}  // namespace start_page
