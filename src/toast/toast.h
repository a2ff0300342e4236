// The start toast: one notification at the start of a run telling the user
// that the download has begun. Shown through platform::toast under the
// installer's application name "岚舟拾贝匣安装器".
//
// The library is set up once per process, on the first ShowToast, and its
// result is kept: without a notification service every ShowToast logs
// "WinToast::initialize fail" and shows nothing (the set-up is not retried);
// a toast the service does not take is logged as "showToast fail". Neither
// reaches the caller: a run never fails for a toast.
#pragma once

#include <string_view>

// Shows the two lines (UTF-16 texts) as one toast. Thread-safe.
void ShowToast(std::u16string_view first_line, std::u16string_view second_line);
