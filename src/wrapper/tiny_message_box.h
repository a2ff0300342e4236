// The installer's modal message box (window class
// "nuvarel_install_messagebox", skin "nuvare_install_messagebox.xml").
#pragma once

#include <string>
#include <string_view>

#include "common/data/feedback_config_fetcher.h"
#include "platform/window.h"

inline constexpr int kMessageBoxConfirm = 1;
inline constexpr int kMessageBoxCancel = 2;
inline constexpr int kMessageBoxClosed = 8;

// Shows the box centred on the screen and returns when it closes: 1 confirm,
// 2 cancel, 8 closed. An empty cancel text hides the cancel button.
//
// Until the window toolkit is built the box is not drawn: it writes its card
// and texts to the log and closes at once (8).
int ShowTinyMessageBox(const platform::window::Handle* parent, std::string_view card, std::string_view prev_card,
                       std::u16string_view title, std::u16string_view content, const KovoGroupCfg& group,
                       std::u16string_view confirm_text, std::u16string_view cancel_text);
