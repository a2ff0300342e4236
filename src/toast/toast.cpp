/*
 * Converts a toast's two lines to UTF-8 and passes them to the platform layer, after a set-up
 * whose single result decides whether this and later calls show anything.
 */
#include "src/toast/toast.h"

#include <mutex>

#include "common/base/encoding.h"
#include "common/log/logger.h"
#include "platform/desktop/toast.h"

namespace {

constexpr char16_t kToastAppName[] = u"岚舟拾贝匣安装器";

bool g_initialized = false;  // written once, under the once flag

void InitWinToast() { g_initialized = platform::toast::Initialize(base::WideToUtf8(kToastAppName)); }

}  // namespace

void ShowToast(std::u16string_view first_line, std::u16string_view second_line) {
  static std::once_flag once;
  std::call_once(once, InitWinToast);
  // Needs no lock: call_once returns only once the set-up has finished, so its write is visible
  // here.
  if (!g_initialized) {
    LogCallSite("WinToast::initialize fail")();
    return;
  }
  if (platform::toast::Show(base::WideToUtf8(first_line), base::WideToUtf8(second_line)) == 0) {
    LogCallSite("showToast fail")();
  }
}
