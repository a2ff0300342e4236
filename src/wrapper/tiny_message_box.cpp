#include "src/wrapper/tiny_message_box.h"

#include "common/base/encoding.h"
#include "common/log/logger.h"

int ShowTinyMessageBox(const platform::window::Handle* parent, std::string_view card, std::string_view prev_card,
                       std::u16string_view title, std::u16string_view content, const KovoGroupCfg& group,
                       std::u16string_view confirm_text, std::u16string_view cancel_text) {
  LogCallSite("[messagebox] card:{} prev_card:{} title:{} content:{} confirm:{} cancel:{}")(
      card, prev_card, base::WideToUtf8(title), base::WideToUtf8(content), base::WideToUtf8(confirm_text),
      base::WideToUtf8(cancel_text));
  return kMessageBoxClosed;
}
