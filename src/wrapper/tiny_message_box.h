// The installer's message box (window class "nuvarel_install_messagebox",
// skin "nuvare_install_messagebox.xml"): a title, a text, one or two
// buttons and the support-group link, shown modally by ShowTinyMessageBox.
//
// The box reports its card as shown when it opens and as closed when it
// goes, and every click. Confirming a box whose confirm ends this install
// (the quit, failure and refusal cards) also tells the SDK process that the
// install is cancelled; advice and notices send nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/data/feedback_config_fetcher.h"
#include "platform/ui/ui_window.h"

// Results of the boxes.
inline constexpr uint32_t kMessageBoxSystemClose = 0;  // the window manager, or not shown
inline constexpr uint32_t kMessageBoxConfirm = 1;
inline constexpr uint32_t kMessageBoxCancel = 2;
inline constexpr uint32_t kMessageBoxClosed = 8;  // the close button

class TinyMessageBox : public platform::ui::Window {
 public:
  TinyMessageBox(std::string_view card, std::string_view from_card);
  // Reports the card as closed.
  ~TinyMessageBox() override;

  std::string WindowClassName() const override { return "nuvarel_install_messagebox"; }
  std::string SkinFile() const override { return "nuvare_install_messagebox.xml"; }
  void InitWindow() override;
  void Notify(const platform::ui::Notification& notification) override;

  // Fills the texts: an empty confirm text hides the confirm button; an
  // empty cancel text hides the cancel button and moves a lone confirm
  // button to the right.
  void SetTexts(std::u16string_view title, std::u16string_view content, std::u16string_view confirm_text,
                std::u16string_view cancel_text);
  void SetKovoGroupCfg(const KovoGroupCfg& cfg) { kovo_group_cfg_ = cfg; }

  // Closes with 1, reports the click, and for a card whose confirm ends
  // this install sends "cancel_install" to the SDK process.
  void OnClickButtonConfirm();

  const std::string& card() const { return card_; }

 private:
  platform::ui::Button* close_btn_ = nullptr;
  platform::ui::Button* confirm_btn_ = nullptr;
  platform::ui::Button* cancel_btn_ = nullptr;
  platform::ui::Control* title_label_ = nullptr;
  platform::ui::Control* content_label_ = nullptr;
  platform::ui::Button* feedback_icon_ = nullptr;
  platform::ui::Button* feedback_label_ = nullptr;
  std::string card_;
  std::string from_card_;
  KovoGroupCfg kovo_group_cfg_;
  std::u16string feedback_label_text_;  // as the skin gives it
};

// Shows the box modally over `parent` (centred on it), or centred on the
// screen when `parent` is null, and returns how it was closed: 1 confirm,
// 2 cancel, 8 close button, 0 the window manager's close (or no box could be
// shown). The window thread only.
uint32_t ShowTinyMessageBox(platform::ui::Window* parent, std::string_view card, std::string_view from_card,
                            std::u16string_view title, std::u16string_view content, const KovoGroupCfg& group,
                            std::u16string_view confirm_text, std::u16string_view cancel_text);
