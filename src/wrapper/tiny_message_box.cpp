#include "src/wrapper/tiny_message_box.h"

#include <optional>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "src/global_config.h"
#include "src/report/installer_events.h"
#include "src/tool/installer_state.h"
#include "src/wrapper/box_window.h"
#include "src/wrapper/feedback_actions.h"

namespace {

// The cards whose confirm button ends this install: quitting, a failed
// install or app install, a failed or cancelled environment check, and the
// refusal of a lite client. The others cancel nothing: the removable-drive
// advice leaves the user on the start page, and the existing-installer
// notice belongs to a run that never started an install (the install the
// SDK knows about is the other installer's, and goes on).
bool ConfirmEndsInstall(std::string_view card) {
  static constexpr std::string_view kEndingCards[] = {
      "quit_install_card",     "install_failed_card",   "install_app_failed_card",
      "check_env_failed_card", "check_env_cancel_card", "lite_version_refuse_card",
  };
  for (const auto ending : kEndingCards) {
    if (card == ending) return true;
  }
  return false;
}

}  // namespace

TinyMessageBox::TinyMessageBox(std::string_view card, std::string_view from_card)
    : card_(card), from_card_(from_card) {}

TinyMessageBox::~TinyMessageBox() { nuvarel_report::ReportBoxCardExposure(false, card_, from_card_); }

void TinyMessageBox::InitWindow() {
  SetIconResource(101);
  close_btn_ = Find<platform::ui::Button>("close_btn");
  confirm_btn_ = Find<platform::ui::Button>("confirm_btn");
  cancel_btn_ = Find<platform::ui::Button>("cancel_btn");
  title_label_ = FindControl("title_label");
  content_label_ = FindControl("content_label");
  feedback_icon_ = Find<platform::ui::Button>("feedback_icon");
  feedback_label_ = Find<platform::ui::Button>("feedback_label");
  if (feedback_label_) feedback_label_text_ = feedback_label_->text();
}

void TinyMessageBox::SetTexts(std::u16string_view title, std::u16string_view content, std::u16string_view confirm_text,
                              std::u16string_view cancel_text) {
  if (title_label_) title_label_->SetText(std::u16string(title));
  if (content_label_) content_label_->SetText(std::u16string(content));
  if (confirm_btn_) {
    if (!confirm_text.empty()) {
      confirm_btn_->SetText(std::u16string(confirm_text));
    } else {
      confirm_btn_->SetVisible(false);
    }
  }
  if (cancel_btn_ && cancel_text.empty()) {
    cancel_btn_->SetVisible(false);
    // The lone confirm button goes to the right, where the pair would end.
    if (confirm_btn_) confirm_btn_->SetPadding({196, 0, 0, 0});
  } else if (cancel_btn_) {
    cancel_btn_->SetText(std::u16string(cancel_text));
  }
}

void TinyMessageBox::Notify(const platform::ui::Notification& notification) {
  if (notification.type != platform::ui::NotifyType::kClick || !notification.sender) return;
  const platform::ui::Control* sender = notification.sender;
  nuvarel_report::Params no_params;
  if (sender == close_btn_) {
    Close(kMessageBoxClosed);
    nuvarel_report::ReportBoxCardClick(card_, from_card_, "close_btn", no_params);
    close_btn_->SetEnabled(false);
  } else if (sender == confirm_btn_) {
    OnClickButtonConfirm();
    confirm_btn_->SetEnabled(false);
  } else if (sender == cancel_btn_) {
    Close(kMessageBoxCancel);
    nuvarel_report::ReportBoxCardClick(card_, from_card_, "cancel_btn", no_params);
    cancel_btn_->SetEnabled(false);
  } else if (sender == feedback_icon_ || sender == feedback_label_) {
    // The box stays open for the user's answer.
    box_feedback::OpenLinkWithDiagnosis(kovo_group_cfg_.kovo_group_link, true);
    nuvarel_report::ReportBoxCardClick(card_, from_card_, sender->name(), no_params);
  }
}

void TinyMessageBox::OnClickButtonConfirm() {
  Close(kMessageBoxConfirm);
  nuvarel_report::Params params;
  nuvarel_report::ReportBoxCardClick(card_, from_card_, "confirm_btn", params);
  if (!ConfirmEndsInstall(card_)) return;
  // Global, then Local namespace; a failed send changes nothing here.
  SendInstallerState("cancel_install", GlobalConfig::GetInstance().sdk_product, std::nullopt);
}

uint32_t ShowTinyMessageBox(platform::ui::Window* parent, std::string_view card, std::string_view from_card,
                            std::u16string_view title, std::u16string_view content, const KovoGroupCfg& group,
                            std::u16string_view confirm_text, std::u16string_view cancel_text) {
  LogCallSite("[messagebox] card:{} prev_card:{} title:{} content:{} confirm:{} cancel:{}")(
      card, from_card, base::WideToUtf8(title), base::WideToUtf8(content), base::WideToUtf8(confirm_text),
      base::WideToUtf8(cancel_text));
  // The runtime outlives the box's window.
  box_window::ScopedBoxRuntime runtime;
  TinyMessageBox box(card, from_card);
  nuvarel_report::ReportBoxCardExposure(true, card, from_card);
  const uint32_t result = box_window::RunModal(runtime, box, parent, [&] {
    box.SetTexts(title, content, confirm_text, cancel_text);
    box.SetKovoGroupCfg(group);
  });
  LogCallSite("[messagebox] card:{} result:{}")(card, result);
  return result;
}
