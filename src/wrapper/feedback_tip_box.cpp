/*
 * Runs the modal box that offers the support group and the feedback page. ShowFeedbackTipBox
 * reports the card as shown and gives RunModal a callback that sets the group configuration.
 * InitWindow looks up the skin's controls, and Notify compares a click's sender with those
 * pointers. Each of the three buttons closes the box with its own code and reports its click; the
 * destructor reports the card as closed.
 */
#include "src/wrapper/feedback_tip_box.h"

#include "common/log/logger.h"
#include "src/report/installer_events.h"
#include "src/wrapper/box_window.h"
#include "src/wrapper/feedback_actions.h"
#include "src/wrapper/tiny_message_box.h"

FeedbackTipBox::FeedbackTipBox(std::string_view from_card)
    : card_(nuvarel_report::kFeedbackTipCard), from_card_(from_card) {}

FeedbackTipBox::~FeedbackTipBox() { nuvarel_report::ReportBoxCardExposure(false, card_, from_card_); }

void FeedbackTipBox::InitWindow() {
  SetIconResource(101);
  close_btn_ = Find<platform::ui::Button>("close_btn");
  joinkovo_btn_ = Find<platform::ui::Button>("joinkovo_btn");
  forum_btn_ = Find<platform::ui::Button>("forum_btn");
  diagnosis_option_ = Find<platform::ui::Option>("diagnosis_option");
  content_label_ = FindControl("content_label");
  if (content_label_) content_label_text_ = content_label_->text();
}

// An option the skin lacks counts as unticked.
bool FeedbackTipBox::DiagnosisTicked() const { return diagnosis_option_ && diagnosis_option_->selected(); }

void FeedbackTipBox::Notify(const platform::ui::Notification& notification) {
  // A null sender has to go here: it would equal the pointer of a button that was not found and
  // pass for a click on it.
  if (notification.type != platform::ui::NotifyType::kClick || !notification.sender) return;
  const platform::ui::Control* sender = notification.sender;
  if (sender == close_btn_) {
    Close(kMessageBoxClosed);
    nuvarel_report::Params no_params;
    nuvarel_report::ReportBoxCardClick(card_, from_card_, "close_btn", no_params);
  } else if (sender == joinkovo_btn_) {
    OnClickButtonJoinKovo();
  } else if (sender == forum_btn_) {
    OnClickButtonForum();
  }
}

void FeedbackTipBox::OnClickButtonJoinKovo() {
  Close(1);
  // Read once, so that the action and the report agree.
  const bool diagnosis = DiagnosisTicked();
  box_feedback::OpenLinkWithDiagnosis(kovo_group_cfg_.kovo_group_link, diagnosis);
  nuvarel_report::Params params{{"setup", diagnosis ? "enable" : "disable"}};
  nuvarel_report::ReportBoxCardClick(card_, from_card_, "joinkovo_btn", params);
}

void FeedbackTipBox::OnClickButtonForum() {
  Close(2);
  const bool diagnosis = DiagnosisTicked();
  box_feedback::OpenFeedbackPage(diagnosis);
  nuvarel_report::Params params{{"setup", diagnosis ? "enable" : "disable"}};
  nuvarel_report::ReportBoxCardClick(card_, from_card_, "forum_btn", params);
}

uint32_t ShowFeedbackTipBox(platform::ui::Window* parent, std::string_view from_card, const KovoGroupCfg& group) {
  LogCallSite("[feedbackbox] prev_card:{}")(from_card);
  box_window::ScopedBoxRuntime runtime;
  // Declared after the runtime and so destroyed before it: the closing report goes out while the
  // runtime still exists.
  FeedbackTipBox box(from_card);
  nuvarel_report::ReportBoxCardExposure(true, nuvarel_report::kFeedbackTipCard, from_card);
  // The callback holds `group` by reference and must not be kept beyond this call.
  const uint32_t result = box_window::RunModal(runtime, box, parent, [&] { box.SetKovoGroupCfg(group); });
  LogCallSite("[feedbackbox] result:{}")(result);
  return result;
}
