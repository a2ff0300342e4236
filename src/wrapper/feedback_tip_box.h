// The feedback tip box (window class "nuvarel_install_feedback_box", skin
// "nuvare_install_feedback_box.xml"): offers the support group and the
// feedback page, with the option (ticked at first) to hand in diagnosis
// data. Shown modally by ShowFeedbackTipBox; reports its card
// ("install_feedback_tip_card") as shown and as closed, and every click.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/data/feedback_config_fetcher.h"
#include "platform/ui/ui_window.h"

class FeedbackTipBox : public platform::ui::Window {
 public:
  explicit FeedbackTipBox(std::string_view from_card);
  // Reports the card as closed.
  ~FeedbackTipBox() override;

  std::string WindowClassName() const override { return "nuvarel_install_feedback_box"; }
  std::string SkinFile() const override { return "nuvare_install_feedback_box.xml"; }
  void InitWindow() override;
  void Notify(const platform::ui::Notification& notification) override;

  void SetKovoGroupCfg(const KovoGroupCfg& cfg) { kovo_group_cfg_ = cfg; }

  // Close with 1 and open the support group's link; close with 2 and open
  // the feedback page. Both upload a diagnosis exactly when the option is
  // ticked, and report the click with "setup" = "enable" or "disable".
  void OnClickButtonJoinKovo();
  void OnClickButtonForum();

 private:
  bool DiagnosisTicked() const;

  platform::ui::Button* close_btn_ = nullptr;
  platform::ui::Button* joinkovo_btn_ = nullptr;
  platform::ui::Button* forum_btn_ = nullptr;
  platform::ui::Option* diagnosis_option_ = nullptr;
  platform::ui::Control* content_label_ = nullptr;
  KovoGroupCfg kovo_group_cfg_;
  std::u16string content_label_text_;  // as the skin gives it
  std::string card_;
  std::string from_card_;
};

// Shows the box modally over `parent` (or centred on the screen without
// one) and returns how it was closed: 1 support group, 2 feedback page,
// 8 close button, 0 otherwise. The window thread only.
uint32_t ShowFeedbackTipBox(platform::ui::Window* parent, std::string_view from_card, const KovoGroupCfg& group);
