#include "src/toast/toast.h"

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "platform/toast.h"

bool ShowToast(std::u16string_view first_line, std::u16string_view second_line) {
  const std::string first = base::WideToUtf8(first_line);
  const platform::toast::Result result =
      platform::toast::Show("NuvarelInstaller", first, base::WideToUtf8(second_line));
  if (result.shown) {
    LogCallSite("toast shown: {}")(first);
  } else {
    LogCallSite("toast not shown (no notification service?): {}")(result.error);
  }
  return result.shown;
}
